#include "fakes/eventually.h"

#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lumaro::fakes {

// A killed process's leader shows as a zombie while its other threads are
// still exiting; it has ended (its sockets are closed and its parent can
// reap it) only once it is the last task of its group.
bool process_ended(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = base::files::read_text_blocking(dir + "/stat");
  if (!stat) return true;
  const auto end = stat->rfind(')');
  if (end == std::string::npos || end + 2 >= stat->size() || (*stat)[end + 2] != 'Z') return false;
  std::error_code ec;
  int tasks = 0;
  for (auto it = std::filesystem::directory_iterator(dir + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++tasks;
  return tasks <= 1;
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
