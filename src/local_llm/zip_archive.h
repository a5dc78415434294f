// Zip checks and extraction of the runner tools' zips (libarchive). The
// extraction goes into a fresh folder and never writes through a link.
// Blocking; any thread (callers on a loop go through base::run_blocking).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaro::local_llm {

// A zip that cannot be read back whole: a corrupt member, a bad checksum,
// not a zip at all.
struct ZipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True when the file exists, is not empty, opens as a zip and every member
// reads back without error, checksums included.
bool zip_complete_blocking(const std::filesystem::path& zip);

// Replaces `dest` (removed first, links not followed) with the zip's
// content and returns the files written. Member names: backslashes become
// slashes, leading slashes go, `__MACOSX` members are dropped, one folder
// shared by every member is stripped; absolute names and ".." components
// are skipped; a name ending in "/" or an empty member becomes a folder.
// Files are created exclusively (never through a link) with execute
// permission added. A link member becomes a link only when it names an
// entry beside it; text links are then repaired (repair_text_links_blocking).
// Throws ZipError on any libarchive error, leaving no `dest` behind.
std::vector<std::filesystem::path> extract_zip_blocking(const std::filesystem::path& zip,
                                                        const std::filesystem::path& dest);

// A written file of 1 to 256 bytes whose trimmed UTF-8 text is one line of
// at most 200 characters, without "/", "\" or blanks, naming another entry
// beside it, is a link the archive stored as text: it becomes a relative
// symbolic link to that name. Returns how many were repaired.
int repair_text_links_blocking(const std::vector<std::filesystem::path>& files);

// The link target a short file names, under the rule above; empty when the
// file is not such a text link.
std::string text_link_target_blocking(const std::filesystem::path& file, std::size_t max_bytes = 256);

}  // namespace lumaro::local_llm
