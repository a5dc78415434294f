#include "app/gtk_tray_backend.h"

#include "app/gtk_main_thread.h"
#include "base/log.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <boost/json/array.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace lumaro::app {

namespace {

base::Logger gtk_tray_backend_log() { return base::logger("lumaro.app.tray"); }

constexpr const char* ACTION_KEY = "lumaro-action";

// The indicator, keeping the GtkStatusIcon the library falls back to when no
// StatusNotifier host runs: the library titles that icon but leaves its
// tooltip, which is what a tray shows on hover, so the tooltip carries the
// indicator's title here. GTK thread only.
struct LumaroIndicator {
  AppIndicator parent;
  GtkStatusIcon* fallback_icon;  // the library's; null while there is none
};

struct LumaroIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(LumaroIndicator, lumaro_indicator, APP_INDICATOR_TYPE)

LumaroIndicator* as_lumaro(AppIndicator* indicator) { return reinterpret_cast<LumaroIndicator*>(indicator); }

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void show_title_as_tooltip(LumaroIndicator* self) {
  if (!self->fallback_icon) return;
  const char* title = app_indicator_get_title(&self->parent);
  gtk_status_icon_set_tooltip_text(self->fallback_icon, title ? title : "");
}

GtkStatusIcon* lumaro_indicator_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(lumaro_indicator_parent_class)->fallback(indicator);
  LumaroIndicator* self = as_lumaro(indicator);
  if (self->fallback_icon) g_object_remove_weak_pointer(G_OBJECT(self->fallback_icon), (gpointer*)&self->fallback_icon);
  self->fallback_icon = icon;
  // Cleared by GObject should the library drop the icon without unfallback.
  if (icon) g_object_add_weak_pointer(G_OBJECT(icon), (gpointer*)&self->fallback_icon);
  show_title_as_tooltip(self);
  return icon;
}

void lumaro_indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  LumaroIndicator* self = as_lumaro(indicator);
  if (self->fallback_icon && self->fallback_icon == icon) {
    g_object_remove_weak_pointer(G_OBJECT(icon), (gpointer*)&self->fallback_icon);
    self->fallback_icon = nullptr;
  }
  APP_INDICATOR_CLASS(lumaro_indicator_parent_class)->unfallback(indicator, icon);
}

// The fallback icon's tooltip; std::nullopt while there is no fallback icon.
std::optional<std::string> fallback_tooltip(AppIndicator* indicator) {
  LumaroIndicator* self = as_lumaro(indicator);
  if (!self->fallback_icon) return std::nullopt;
  char* text = gtk_status_icon_get_tooltip_text(self->fallback_icon);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void lumaro_indicator_dispose(GObject* object) {
  LumaroIndicator* self = as_lumaro(APP_INDICATOR(object));
  if (self->fallback_icon) {
    g_object_remove_weak_pointer(G_OBJECT(self->fallback_icon), (gpointer*)&self->fallback_icon);
    self->fallback_icon = nullptr;
  }
  G_OBJECT_CLASS(lumaro_indicator_parent_class)->dispose(object);
}

void lumaro_indicator_class_init(LumaroIndicatorClass* klass) {
  auto* indicator_class = APP_INDICATOR_CLASS(klass);
  indicator_class->fallback = lumaro_indicator_fallback;
  indicator_class->unfallback = lumaro_indicator_unfallback;
  G_OBJECT_CLASS(klass)->dispose = lumaro_indicator_dispose;
}

void lumaro_indicator_init(LumaroIndicator* self) { self->fallback_icon = nullptr; }

AppIndicator* new_indicator(const char* id, AppIndicatorCategory category) {
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* value = g_enum_get_value(categories, category);
  auto* indicator = APP_INDICATOR(g_object_new(lumaro_indicator_get_type(), "id", id, "category",
                                               value ? value->value_nick : nullptr, "icon-name", "", nullptr));
  g_type_class_unref(categories);
  return indicator;
}

void set_title(AppIndicator* indicator, const char* title) {
  app_indicator_set_title(indicator, title);
  show_title_as_tooltip(as_lumaro(indicator));
}

}  // namespace

struct GtkTrayBackend::Impl {
  // GTK thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // a reference of ours
  GMainLoop* loop = nullptr;
  std::optional<TrayView> shown;
  int menu_builds = 0;
  int draws = 0;  // views drawn, changed or not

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
      if (!execute(action)) gtk_tray_backend_log()->warn("Menu action not handled: {}", action);
    } catch (const std::exception& e) {
      gtk_tray_backend_log()->error("Menu action {} failed: {}", action, e.what());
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
    ++draws;
    if (shown && *shown == v) return;
    if (!shown || shown->menu != v.menu) {
      GtkWidget* default_item = nullptr;
      GtkWidget* fresh = render(v.menu, &default_item);
      // Ours as well as the indicator's: it drops its reference to a menu it
      // is given another one for, so the old one is destroyed through ours.
      g_object_ref_sink(fresh);
      // A menu given to the indicator is checked against its middle-click
      // target, and a target from another menu fails a GTK assertion.
      app_indicator_set_secondary_activate_target(indicator, nullptr);
      app_indicator_set_menu(indicator, GTK_MENU(fresh));
      app_indicator_set_secondary_activate_target(indicator, default_item);
      drop_menu();
      menu = fresh;
      ++menu_builds;
    }
    if (!shown || shown->image != v.image || shown->title != v.title) {
      app_indicator_set_icon_full(indicator, v.image.c_str(), v.title.c_str());
    }
    if (!shown || shown->title != v.title) set_title(indicator, v.title.c_str());
    shown = v;
  }

  void drop_menu() {
    if (!menu) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    menu = nullptr;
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
      gtk_tray_backend_log()->error("Tray redraw failed: {}", e.what());
    }
  }
};

GtkTrayBackend::GtkTrayBackend() : impl_(std::make_shared<Impl>()) {
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->indicator = new_indicator("Lumaro", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  set_title(impl_->indicator, "Lumaro");
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

GtkTrayBackend::~GtkTrayBackend() {
  impl_->ended = true;
  bind(nullptr, nullptr);
  drain_gtk_thread();
  app_indicator_set_secondary_activate_target(impl_->indicator, nullptr);
  impl_->drop_menu();
  g_object_unref(impl_->indicator);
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
    gtk_tray_backend_log()->error("Tray redraw failed: {}", e.what());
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
  if (auto tooltip = fallback_tooltip(impl_->indicator)) out["tooltip"] = *tooltip;
  out["menu_builds"] = impl_->menu_builds;
  out["draws"] = impl_->draws;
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
