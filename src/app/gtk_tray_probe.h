// A test hook of the tray: when LUMARO_TRAY_PROBE names a socket path, the
// tray listens there (mode 0600) and serves one line command per connection
// on the GTK thread, answering one line of JSON:
//   state           the tray read back from its widgets, and the open windows
//                   (title, label texts, check buttons with their state)
//   click <action>  activates the menu item of that action
//   toggle <label>  clicks the check button with that label
//   close <title>   closes the window with that title, as its frame does
// Inert when the variable is unset. Created and destroyed on the GTK thread.
#pragma once

#include "app/gtk_tray_backend.h"

#include <boost/json/array.hpp>

#include <memory>
#include <string>

namespace lumaro::app {

// GTK thread. The visible top-level windows: title, the texts of their
// visible labels, and their check buttons (label, checked).
boost::json::array read_open_windows();
// GTK thread. Clicks the check button labelled `label` in an open window;
// false when there is none.
bool toggle_check_button(const std::string& label);
// GTK thread. Closes the open window titled `title` as its frame's close
// button does; false when there is none.
bool close_window(const std::string& title);

class GtkTrayProbe {
 public:
  // Null when LUMARO_TRAY_PROBE is unset or empty; throws when the socket
  // cannot be opened.
  static std::unique_ptr<GtkTrayProbe> from_env(GtkTrayBackend& tray);

  GtkTrayProbe(const std::string& path, GtkTrayBackend& tray);
  ~GtkTrayProbe();
  GtkTrayProbe(const GtkTrayProbe&) = delete;
  GtkTrayProbe& operator=(const GtkTrayProbe&) = delete;

  // The answer to one command line (GTK thread).
  std::string answer(const std::string& command);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro::app
