#include "core/version_info.h"

#include <sys/stat.h>

#include <ctime>

#include "base/files.h"
#include "base/resources.h"
#include "base/text.h"

namespace lumaro::core {

namespace fs = std::filesystem;

boost::json::object get_about_info_blocking(const std::vector<fs::path>& folders, const std::string& package_version) {
  std::string version;
  std::string release_date;
  for (const fs::path& folder : folders) {
    fs::path file = folder / "VERSION";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    version = std::string(base::text::strip(base::files::read_text_blocking(file).value_or("")));
    if (st.st_mtim.tv_sec > 0) {
      std::time_t t = st.st_mtim.tv_sec;
      std::tm tm{};
      if (::localtime_r(&t, &tm))
        release_date = std::to_string(tm.tm_year + 1900) + "年" + std::to_string(tm.tm_mon + 1) + "月" +
                       std::to_string(tm.tm_mday) + "日";
    }
    break;
  }
  if (version.empty()) version = package_version;
  if (version.empty()) version = "unknown";
  return {{"version", version},
          {"product", PRODUCT_NAME},
          {"release_date", release_date},
          {"display", std::string(PRODUCT_NAME) + " V" + version},
          {"website", WEBSITE_URL}};
}

boost::json::object get_about_info_blocking() {
  std::vector<fs::path> folders;
  const fs::path root = base::resource_root();
  if (base::running_packaged()) folders.push_back(root);
  folders.push_back(root / "src");
  folders.push_back(root);
  return get_about_info_blocking(folders, base::version());
}

}  // namespace lumaro::core
