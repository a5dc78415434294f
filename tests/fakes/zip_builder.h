// Builds zip and tar.gz files in tests with libarchive: files, folders and link
// members under any name (backslashes, "../", absolute names included).
// Plain functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumaro::fakes {

struct ZipMember {
  enum class Kind { file, dir, link };
  std::string name;  // as stored
  std::string content{};
  Kind kind = Kind::file;
  unsigned mode = 0644;
  std::string link_target{};  // for Kind::link

  static ZipMember file(std::string name, std::string content, unsigned mode = 0644) {
    return {std::move(name), std::move(content), Kind::file, mode, {}};
  }
  static ZipMember dir(std::string name) { return {std::move(name), {}, Kind::dir, 0755, {}}; }
  static ZipMember link(std::string name, std::string target) {
    return {std::move(name), {}, Kind::link, 0777, std::move(target)};
  }
};

// The zip's bytes. Members are stored uncompressed, so a test can find a
// member's content in them and corrupt it.
std::string build_zip(const std::vector<ZipMember>& members);
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// A tar member of any kind, under any name ("../", absolute names, links
// leading anywhere, devices and FIFOs included).
struct TarMember {
  enum class Kind { file, dir, symlink, hardlink, fifo, device };
  std::string name;
  Kind kind = Kind::file;
  std::string content{};  // a file's bytes
  std::string target{};   // a link's target
  unsigned mode = 0644;
};

// The .tar.gz of `members`, stored as given (parent folders created).
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarMember>& members);

}  // namespace lumaro::fakes
