// The tray icon on a Linux desktop: an AppIndicator with id "Lumaro", shown
// through a StatusNotifier host when one runs, else as the library's
// GtkStatusIcon with the same menu. Created, run and destroyed on the GTK
// thread (gtk_main_thread.h); request_redraw() and end_loop() may be called
// from any thread and hand their work over. GTK stays behind the .cpp file.
#pragma once

#include "app/tray_app.h"

#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace lumaro::app {

class GtkTrayBackend final : public TrayBackend {
 public:
  // After init_gtk_on_main_thread() succeeded.
  GtkTrayBackend();
  ~GtkTrayBackend() override;
  GtkTrayBackend(const GtkTrayBackend&) = delete;
  GtkTrayBackend& operator=(const GtkTrayBackend&) = delete;

  void bind(std::function<TrayView()> view, std::function<bool(std::string_view)> execute) override;
  void run_loop() override;
  void end_loop() override;
  // Computes the view on the calling thread, then draws it on the GTK
  // thread; a view equal to the one shown changes nothing (an open menu
  // stays open).
  void request_redraw() override;

  // GTK thread. What the widgets show: `menu` (label, action, enabled,
  // checked for check items, default), `image`, `title`, `menu_builds`,
  // `draws` (views drawn, changed or not);
  // `tooltip`, the tooltip of the status icon shown when no StatusNotifier
  // host runs (absent while there is no such icon).
  boost::json::object read_back() const;
  // GTK thread. Activates the menu item of `action` as a click does; false
  // when there is none.
  bool click(std::string_view action);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumaro::app
