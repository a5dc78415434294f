#include "fakes/eventually.h"

#include "base/files.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace lumaro::fakes {

bool process_ended(pid_t pid) {
  auto stat = base::files::read_text_blocking("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto end = stat->rfind(')');
  return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] == 'Z';
}

bool lock_waited_on(const std::filesystem::path& lock_file) {
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

}  // namespace lumaro::fakes
