/*
 * Builds and shows the GTK About window, formats its version and link lines, and computes the
 * macOS layout of the same window as plain numbers. show_about_window fetches the version record
 * outside the lock, then under module_mu either presents the one open window or builds a new one.
 * The heap-held Open record built with it is the data every handler receives; the destroy handler
 * clears the module pointer and deletes that record. Handlers that call the supplied callbacks
 * catch and log exceptions, so none escapes into the GTK main loop.
 */
#include "app/about_window.h"

#include "app/gtk_main_thread.h"
#include "base/log.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <utility>

namespace lumaro::app {

namespace {

// Looked up on each call rather than held in a global.
base::Logger about_window_log() { return base::logger("lumaro.app.about"); }

constexpr int WIDTH = 520;
constexpr int HEIGHT = 380;
constexpr int ICON_SIZE = 56;

// Each rule is keyed by a widget name set through named(); style() attaches these rules to every
// widget in the window.
constexpr const char* STYLE =
    "#lumaro-about { background-color: #ffffff; }\n"
    "#lumaro-about-title { color: #3b82f6; font-size: 22pt; font-weight: bold; }\n"
    "#lumaro-about-subtitle { color: #6b7280; font-size: 14pt; }\n"
    "#lumaro-about-line { background-color: #e5e7eb; min-height: 1px; }\n"
    "#lumaro-about-link { color: #3b82f6; }\n"
    "#lumaro-about-faint { color: #9ca3af; font-size: 11pt; }\n"
    "#lumaro-about-sync, #lumaro-about-sync label { color: #6b7280; font-size: 11pt; }\n";

// Empty when the key is missing or its value is not a string, so a numeric "website" shows as an
// empty address.
std::string text_of(const boost::json::object& record, const char* key) {
  if (auto it = record.find(key); it != record.end() && it->value().is_string()) {
    return std::string(it->value().get_string());
  }
  return "";
}

// The one About window and what its handlers need; GTK thread.
struct Open {
  // Filled in after build(), so that build() can hand this same record to the handlers it
  // connects.
  GtkWidget* window = nullptr;
  // A copy held for the window's lifetime, so the handlers never touch the caller's struct.
  AboutSources sources;
  std::string website;
};
// Guards open_window; show_about_window holds it for the whole check-and-build, so two calls
// cannot both build a window.
std::mutex module_mu;
Open* open_window = nullptr;

// Clears the module pointer only when it still names this record, then frees the record, which no
// handler can reach once the window is destroyed.
void on_destroy(GtkWidget*, gpointer data) {
  auto* open = static_cast<Open*>(data);
  {
    std::lock_guard lock(module_mu);
    if (open_window == open) open_window = nullptr;
  }
  delete open;
}

// Passes the box's new state; with no setter the change is shown but not stored.
void on_sync_toggled(GtkToggleButton* button, gpointer data) {
  auto* open = static_cast<Open*>(data);
  try {
    if (open->sources.set_sync_enabled) open->sources.set_sync_enabled(gtk_toggle_button_get_active(button));
  } catch (const std::exception& e) {
    about_window_log()->warn("Failed to toggle sync: {}", e.what());
  }
}

// Returning TRUE ends handling of the press here.
gboolean on_link(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* open = static_cast<Open*>(data);
  try {
    if (open->sources.open_url) open->sources.open_url(open->website);
  } catch (const std::exception& e) {
    about_window_log()->warn("Failed to open the website: {}", e.what());
  }
  return TRUE;
}

// A new attribute list each time: on entering it holds an underline, on leaving it is empty, which
// removes the underline. FALSE lets other handlers also see the crossing.
gboolean on_link_hover(GtkWidget* box, GdkEventCrossing* event, gpointer label) {
  const bool inside = event->type == GDK_ENTER_NOTIFY;
  PangoAttrList* attrs = pango_attr_list_new();
  if (inside) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
  (void)box;
  return FALSE;
}

// Returns the widget so the call can nest inside gtk_..._new calls; the name is the CSS selector.
GtkWidget* named(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  return widget;
}

// A provider added to one style context styles only that widget, hence the walk through every
// container's children; this reaches the label inside the check button that the
// "#lumaro-about-sync label" rule targets.
void style(GtkWidget* widget, GtkCssProvider* css) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) style(GTK_WIDGET(c->data), css);
    g_list_free(children);
  }
}

// No expand or fill, so each row keeps its natural height and the margins alone set the gaps.
void pack(GtkWidget* column, GtkWidget* widget, int above, int below) {
  gtk_widget_set_margin_top(widget, above);
  gtk_widget_set_margin_bottom(widget, below);
  gtk_box_pack_start(GTK_BOX(column), widget, FALSE, FALSE, 0);
}

// Rows are packed top down in a fixed order: icon, title, subtitle, separator, link, version,
// rights, checkbox. The CSS is applied last because style() only reaches widgets that already
// exist.
GtkWidget* build(const boost::json::object& record, Open* open) {
  GtkWidget* window = named(gtk_window_new(GTK_WINDOW_TOPLEVEL), "lumaro-about");
  gtk_window_set_title(GTK_WINDOW(window), ABOUT_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_margin_start(column, 20);
  gtk_widget_set_margin_end(column, 20);
  gtk_widget_set_margin_top(column, 10);
  gtk_widget_set_margin_bottom(column, 10);
  gtk_container_add(GTK_CONTAINER(window), column);

  std::error_code ec;
  // The error_code form never throws; an empty path or a missing file leaves the icon out.
  if (!open->sources.icon.empty() && std::filesystem::is_regular_file(open->sources.icon, ec)) {
    // Scaled to fit 56 by 56 keeping its aspect ratio; a null result, from an unreadable image,
    // also leaves the icon out.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_file_at_scale(open->sources.icon.c_str(), ICON_SIZE, ICON_SIZE, TRUE, nullptr);
    if (pixbuf) {
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      pack(column, gtk_image_new_from_pixbuf(pixbuf), 20, 10);
      // The window icon and the image take their own references, so this one is dropped.
      g_object_unref(pixbuf);
    }
  }
  pack(column, named(gtk_label_new("岚舟"), "lumaro-about-title"), 0, 0);
  pack(column, named(gtk_label_new("模型路由调度优化器"), "lumaro-about-subtitle"), 4, 16);
  GtkWidget* line = named(gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), "lumaro-about-line");
  gtk_widget_set_margin_start(line, 40);
  gtk_widget_set_margin_end(line, 40);
  pack(column, line, 0, 0);

  // The label is wrapped in an event box because a GTK 3 label has no window of its own to receive
  // clicks or crossings.
  GtkWidget* link_box = gtk_event_box_new();
  GtkWidget* link = named(gtk_label_new(about_link_text(record).c_str()), "lumaro-about-link");
  gtk_container_add(GTK_CONTAINER(link_box), link);
  gtk_widget_add_events(link_box, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(link_box, "button-press-event", G_CALLBACK(on_link), open);
  // The hover handlers get the label to underline, not the Open record.
  g_signal_connect(link_box, "enter-notify-event", G_CALLBACK(on_link_hover), link);
  g_signal_connect(link_box, "leave-notify-event", G_CALLBACK(on_link_hover), link);
  // The pointer cursor can only be set once the box has a GdkWindow, which exists from realize on.
  g_signal_connect(link_box, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     GdkCursor* hand = gdk_cursor_new_from_name(gtk_widget_get_display(w), "pointer");
                     gdk_window_set_cursor(gtk_widget_get_window(w), hand);
                     if (hand) g_object_unref(hand);
                   }),
                   nullptr);
  pack(column, link_box, 12, 10);

  const std::string version = about_version_line(record);
  // An empty version line, with neither date nor display, adds no row at all.
  if (!version.empty()) pack(column, named(gtk_label_new(version.c_str()), "lumaro-about-faint"), 6, 4);
  pack(column, named(gtk_label_new(ABOUT_RIGHTS), "lumaro-about-faint"), 4, 6);

  bool sync_on = true;  // ticked when the switch cannot be read
  try {
    if (open->sources.is_sync_enabled) sync_on = open->sources.is_sync_enabled();
  } catch (const std::exception& e) {
    about_window_log()->warn("Failed to read the sync switch: {}", e.what());
  }
  GtkWidget* sync = named(gtk_check_button_new_with_label(ABOUT_SYNC_LABEL), "lumaro-about-sync");
  // Before the handler: the initial state is no change of the switch.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(sync), sync_on);
  g_signal_connect(sync, "toggled", G_CALLBACK(on_sync_toggled), open);
  gtk_widget_set_halign(sync, GTK_ALIGN_END);
  gtk_widget_set_margin_end(sync, 40);
  pack(column, sync, 0, 8);

  // The style contexts keep their own references to the provider, so it is released once applied.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, STYLE, -1, nullptr);
  style(window, css);
  g_object_unref(css);
  return window;
}

}  // namespace

// Example: only a date gives "发行版本: " plus the date; only a display gives the display alone; both
// join with "  ·  ", which is added only when the line already holds something.
std::string about_version_line(const boost::json::object& record) {
  const std::string date = text_of(record, "release_date");
  const std::string display = text_of(record, "display");
  std::string line;
  if (!date.empty()) line = "发行版本: " + date;
  if (!display.empty()) line += (line.empty() ? "" : "  ·  ") + display;
  return line;
}

// A record without a website yields the prefix alone.
std::string about_link_text(const boost::json::object& record) { return "岚舟官网: " + text_of(record, "website"); }

// The fallback record is used only when about_info throws; with no about_info set, the record
// stays empty and the lines are left out.
void show_about_window(const AboutSources& sources) {
  try {
    boost::json::object record;
    try {
      if (sources.about_info) record = sources.about_info();
    } catch (const std::exception& e) {
      about_window_log()->warn("Failed to get about info: {}", e.what());
      record = sources.fallback_info;
    }
    // Taken after the blocking fetch, so a slow about_info never holds the lock.
    std::lock_guard lock(module_mu);
    if (open_window) {
      // An already open window is brought forward even when the record just fetched differs; its
      // text is not refreshed.
      gtk_window_present(GTK_WINDOW(open_window->window));
      return;
    }
    if (!gtk_ready()) {
      about_window_log()->warn("About window failed: no display");
      return;
    }
    // Owned by the window from here on: on_destroy deletes it.
    auto* open = new Open{nullptr, sources, text_of(record, "website")};
    open->window = build(record, open);
    g_signal_connect(open->window, "destroy", G_CALLBACK(on_destroy), open);
    open_window = open;
    gtk_widget_show_all(open->window);
    gtk_window_present(GTK_WINDOW(open->window));
  } catch (const std::exception& e) {
    about_window_log()->warn("About window failed: {}", e.what());
  }
}

// Rows are listed bottom up. y starts at 62.5 and each row adds its height and gap. Example:
// checkbox at 62.5, plus 20 and 6, puts rights at 88.5; rights plus 16 and 8 gives 112.5. With
// every row the icon's top is 261.5 plus 56, which is 317.5, making a block 255 high.
std::vector<AboutElement> macos_about_layout(bool with_version, bool with_icon) {
  constexpr double WIDTH = 520;
  struct Row {
    const char* name;
    double x;
    double width;
    double height;
    double gap_above;
    bool right_aligned;
  };
  // The checkbox's width of 0 means its natural width, and its x of 40 is measured from the right
  // edge.
  std::vector<Row> rows{{"checkbox", 40, 0, 20, 6, true}, {"rights", 40, 440, 16, 8, false}};
  if (with_version) rows.push_back({"version", 40, 440, 16, 12, false});
  rows.push_back({"link", 40, 440, 20, 12, false});
  rows.push_back({"separator", 60, 400, 1, 20, false});
  rows.push_back({"subtitle", 40, 440, 20, 6, false});
  rows.push_back({"title", 40, 440, 30, 12, false});
  // The icon is centred: (520 - 56) / 2 = 232. As the last row its gap is never used.
  if (with_icon) rows.push_back({"icon", (WIDTH - 56) / 2, 56, 56, 0, false});
  std::vector<AboutElement> out;
  double y = 62.5;
  for (const auto& row : rows) {
    out.push_back({row.name, row.x, row.width, y, row.height, row.right_aligned});
    y += row.height + row.gap_above;
  }
  return out;
}

}  // namespace lumaro::app
