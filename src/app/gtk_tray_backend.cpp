#include "app/gtk_tray_backend.h"

#include "app/gtk_main_thread.h"
#include "base/log.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <boost/json/array.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace lumaro::app {

namespace {

base::Logger log() { return base::logger("lumaro.app.tray"); }

constexpr const char* ACTION_KEY = "lumaro-action";

}  // namespace

struct GtkTrayBackend::Impl {
  // GTK thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GMainLoop* loop = nullptr;
  std::optional<TrayView> shown;
  int menu_builds = 0;

  std::atomic<bool> ended{false};

  // Shared with the requesting threads.
  std::mutex mu;
  std::function<TrayView()> view;
  std::function<bool(std::string_view)> execute;
  std::optional<TrayView> pending;
  bool scheduled = false;

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* action = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ACTION_KEY));
    std::function<bool(std::string_view)> execute;
    {
      std::lock_guard lock(self->mu);
      execute = self->execute;
    }
    if (!execute || !action) return;
    try {
      if (!execute(action)) log()->warn("Menu action not handled: {}", action);
    } catch (const std::exception& e) {
      log()->error("Menu action {} failed: {}", action, e.what());
    }
  }

  GtkWidget* render(const std::vector<MenuItemDef>& items, GtkWidget** default_item) {
    GtkWidget* m = gtk_menu_new();
    *default_item = nullptr;
    for (const auto& def : items) {
      GtkWidget* item;
      if (def.is_separator) {
        item = gtk_separator_menu_item_new();
      } else if (def.checked) {
        item = gtk_check_menu_item_new_with_label(def.label.c_str());
        // Before the handler: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *def.checked);
      } else {
        item = gtk_menu_item_new_with_label(def.label.c_str());
      }
      if (!def.is_separator) {
        g_object_set_data_full(G_OBJECT(item), ACTION_KEY, g_strdup(def.action.c_str()), g_free);
        gtk_widget_set_sensitive(item, def.enabled);
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
        if (def.is_default && !*default_item) *default_item = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
    }
    gtk_widget_show_all(m);
    return m;
  }

  void draw(const TrayView& v) {
    if (shown && *shown == v) return;
    if (!shown || shown->menu != v.menu) {
      GtkWidget* default_item = nullptr;
      GtkWidget* fresh = render(v.menu, &default_item);
      // A reference of our own: the indicator drops its reference to the menu
      // it replaces, which would otherwise be the last one and leave `menu`
      // pointing at a freed widget.
      g_object_ref_sink(fresh);
      // The old default item goes with its menu: the indicator is not left
      // holding it while the menu changes.
      app_indicator_set_secondary_activate_target(indicator, nullptr);
      app_indicator_set_menu(indicator, GTK_MENU(fresh));
      app_indicator_set_secondary_activate_target(indicator, default_item);
      if (menu) {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
      }
      menu = fresh;
      ++menu_builds;
    }
    if (!shown || shown->image != v.image || shown->title != v.title) {
      app_indicator_set_icon_full(indicator, v.image.c_str(), v.title.c_str());
    }
    if (!shown || shown->title != v.title) app_indicator_set_title(indicator, v.title.c_str());
    shown = v;
  }

  void draw_pending() {
    std::optional<TrayView> v;
    {
      std::lock_guard lock(mu);
      v.swap(pending);
      scheduled = false;
    }
    if (!v || ended) return;
    try {
      draw(*v);
    } catch (const std::exception& e) {
      log()->error("Tray redraw failed: {}", e.what());
    }
  }
};

GtkTrayBackend::GtkTrayBackend() : impl_(std::make_shared<Impl>()) {
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->indicator = app_indicator_new("Lumaro", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, "Lumaro");
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

GtkTrayBackend::~GtkTrayBackend() {
  impl_->ended = true;
  bind(nullptr, nullptr);
  drain_gtk_thread();
  g_object_unref(impl_->indicator);
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
  g_main_loop_unref(impl_->loop);
}

void GtkTrayBackend::bind(std::function<TrayView()> view, std::function<bool(std::string_view)> execute) {
  std::lock_guard lock(impl_->mu);
  impl_->view = std::move(view);
  impl_->execute = std::move(execute);
}

void GtkTrayBackend::run_loop() {
  if (impl_->ended) return;
  g_main_loop_run(impl_->loop);
}

void GtkTrayBackend::end_loop() {
  impl_->ended = true;
  // Queued as well: a quit before the loop runs would otherwise be lost.
  g_main_loop_quit(impl_->loop);
  run_on_gtk_thread([impl = impl_] { g_main_loop_quit(impl->loop); });
}

void GtkTrayBackend::request_redraw() {
  std::function<TrayView()> view;
  {
    std::lock_guard lock(impl_->mu);
    view = impl_->view;
  }
  if (!view || impl_->ended) return;
  TrayView v;
  try {
    v = view();
  } catch (const std::exception& e) {
    log()->error("Tray redraw failed: {}", e.what());
    return;
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->pending = std::move(v);
    if (impl_->scheduled) return;
    impl_->scheduled = true;
  }
  run_on_gtk_thread([impl = impl_] { impl->draw_pending(); });
}

boost::json::object GtkTrayBackend::read_back() const {
  boost::json::object out;
  boost::json::array items;
  GtkWidget* target = app_indicator_get_secondary_activate_target(impl_->indicator);
  if (impl_->menu) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
    for (GList* c = children; c; c = c->next) {
      auto* w = GTK_WIDGET(c->data);
      boost::json::object item;
      if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
        item["separator"] = true;
      } else {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        const auto* action = static_cast<const char*>(g_object_get_data(G_OBJECT(w), ACTION_KEY));
        item["label"] = label ? label : "";
        item["action"] = action ? action : "";
        item["enabled"] = static_cast<bool>(gtk_widget_get_sensitive(w));
        if (GTK_IS_CHECK_MENU_ITEM(w)) {
          item["checked"] = static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)));
        }
        item["default"] = w == target;
      }
      items.push_back(std::move(item));
    }
    g_list_free(children);
  }
  out["menu"] = std::move(items);
  const char* icon = app_indicator_get_icon(impl_->indicator);
  const char* title = app_indicator_get_title(impl_->indicator);
  out["image"] = icon ? icon : "";
  out["title"] = title ? title : "";
  out["menu_builds"] = impl_->menu_builds;
  return out;
}

bool GtkTrayBackend::click(std::string_view action) {
  if (!impl_->menu) return false;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  for (GList* c = children; c && !found; c = c->next) {
    const auto* a = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), ACTION_KEY));
    if (a && action == a) found = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  if (!found || !gtk_widget_get_sensitive(found)) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found));
  return true;
}

}  // namespace lumaro::app
