// A packaged install made of links, so that a process test runs the built
// program in its packaged mode (resources under <prefix>/share/lumaro) with
// some shipped files of its own: <prefix>/bin/<name> is a hard link of the
// program (a copy when no link can be made), and <prefix>/share/lumaro
// mirrors a source tree by symbolic links, except the files a test gives.
// Only the folders along those files are real folders, so nothing written
// there reaches the source tree. A plain function; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace lumaro::fakes {

// `files` are paths relative to the share folder with their text. Returns
// the program inside the prefix (its canonical path).
std::filesystem::path packaged_overlay(const std::filesystem::path& program, const std::filesystem::path& source_root,
                                       const std::filesystem::path& prefix,
                                       const std::map<std::filesystem::path, std::string>& files);

}  // namespace lumaro::fakes
