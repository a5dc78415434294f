/*
 * Starts Xvfb with its standard output sent to a file in a private temporary folder. It then polls
 * that file until a complete line with the display number appears. The destructor ends the server.
 */
#include "fakes/private_display.h"

#include "base/files.h"
#include "base/search_path.h"
#include "fakes/tray_under_test.h"

#include <stdexcept>

namespace lumaro::fakes {

bool PrivateDisplay::available() { return base::search_path::which_blocking("Xvfb").has_value(); }

PrivateDisplay::PrivateDisplay() : dir_("lumaro-xvfb") {
  base::process::ChildOptions options;
  // -displayfd 1 makes Xvfb write the number it picked to its standard output, which is the file
  // display here.
  options.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.out = base::process::Stdio::file;
  options.out_file = dir_ / "display";
  options.err = base::process::Stdio::file;
  options.err_file = dir_ / "xvfb.log";
  auto started = base::process::Child::start_blocking(io_.get_executor(), options);
  if (!started) throw std::runtime_error("Xvfb: " + started.error().message);
  xvfb_ = std::move(*started);
  // Xvfb writes the display number it took, then a newline, once it serves.
  std::string number;
  eventually(
      [&] {
        auto text = base::files::read_text_blocking(dir_ / "display").value_or("");
        if (text.empty() || text.back() != '\n') return false;
        number = text.substr(0, text.size() - 1);
        return true;
      },
      20);
  // An empty number means no complete line came while eventually polled; the error then carries
  // Xvfb's log.
  if (number.empty()) {
    throw std::runtime_error("Xvfb did not start: " + base::files::read_text_blocking(dir_ / "xvfb.log").value_or(""));
  }
  name_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() { xvfb_->terminate_blocking(); }

}  // namespace lumaro::fakes
