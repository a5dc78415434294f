#include "base/resources.h"

#include <system_error>

#ifndef LUMARO_SOURCE_ROOT
#error "LUMARO_SOURCE_ROOT must name the source tree"
#endif
#ifndef LUMARO_VERSION
#error "LUMARO_VERSION must be defined by the build"
#endif

namespace lumaro::base {
namespace {

namespace fs = std::filesystem;

struct Layout {
  bool packaged = false;
  fs::path root;
};

const Layout& layout() {
  static const Layout cached = [] {
    Layout l;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      const fs::path share = exe.parent_path().parent_path() / "share" / "lumaro";
      if (fs::is_regular_file(share / "VERSION", ec)) {
        l.packaged = true;
        l.root = share.lexically_normal();
        return l;
      }
    }
    l.root = fs::path(LUMARO_SOURCE_ROOT);
    return l;
  }();
  return cached;
}

}  // namespace

bool running_packaged() { return layout().packaged; }

std::filesystem::path resource_root() { return layout().root; }

std::string version() { return LUMARO_VERSION; }

}  // namespace lumaro::base
