// A private X server for tests that draw windows: `Xvfb -displayfd` takes a
// free display number (none fixed, no D-Bus), so parallel tests never meet.
// Owned by the test thread; the server ends with the object.
#pragma once

#include "base/process_child.h"
#include "base/temp_dir.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace lumaro::fakes {

class PrivateDisplay {
 public:
  // True when Xvfb is installed (tests skip otherwise).
  static bool available();
  // Starts the server and waits until it serves; throws when it cannot.
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // The value for DISPLAY, e.g. ":7".
  const std::string& name() const { return name_; }

 private:
  base::TempDir dir_;
  boost::asio::io_context io_;
  std::unique_ptr<base::process::Child> xvfb_;
  std::string name_;
};

}  // namespace lumaro::fakes
