// Where the program's own resources live: an installed (packaged) layout
// `<prefix>/bin` + `<prefix>/share/lumaro`, or the source tree it was built
// from. Computed once; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace lumaro::base {

// True when `<exe dir>/../share/lumaro/VERSION` exists.
bool running_packaged();
// `<exe dir>/../share/lumaro` when packaged, else the source root.
std::filesystem::path resource_root();
// The program's version, e.g. "1.0.0".
std::string version();

}  // namespace lumaro::base
