/*
 * Builds and drives the start-up splash through GTK, keeping every widget inside a shared Window
 * that the splash and each queued GTK task hold, so a task that runs after the splash object is
 * gone still has a live Window. start() builds and shows the window on the calling thread and then
 * clears dead_. set_status() and close() post work through run_on_gtk_thread and return at once,
 * and dead_ turns them into no-ops before a successful start() and after the first close().
 * macos_splash_layout only computes positions and uses no GTK.
 */
#include "app/startup_splash.h"

#include "app/gtk_main_thread.h"
#include "base/log.h"

#include <gtk/gtk.h>

#include <utility>

namespace lumaro::app {

namespace {

base::Logger startup_splash_log() { return base::logger("lumaro.app.splash"); }

// Pulse timer interval in milliseconds; each tick moves the indeterminate bar one step.
constexpr unsigned PULSE_MS = 100;

// Selectors match names set with gtk_widget_set_name, and a rule styles a widget only if this
// provider is added to that widget's style context.
constexpr const char* SPLASH_STYLE =
    "#lumaro-splash { background-color: #ffffff; }\n"
    "#lumaro-splash-title { color: #1f2937; font-size: 22pt; font-weight: bold; }\n"
    "#lumaro-splash-subtitle { color: #6b7280; font-size: 14pt; }\n"
    "#lumaro-splash-status { color: #6b7280; font-size: 13pt; }\n"
    "#lumaro-splash-version { color: #9ca3af; font-size: 10pt; }\n";

GtkWidget* named_label(const char* text, const char* name) {
  GtkWidget* label = gtk_label_new(text);
  gtk_widget_set_name(label, name);
  return label;
}

}  // namespace

// GTK thread only, apart from the shared_ptr that carries it there.
struct StartupSplash::Window {
  // Top-level window; null before start() and after destroy().
  GtkWidget* window = nullptr;
  // Also marks the window as up: queued tasks skip their work while this is null.
  GtkWidget* status = nullptr;
  // GLib source id of the pulse timer; 0 means none.
  guint pulse = 0;

  // Removes the timer before destroying the window, so it never pulses a destroyed bar; nulling
  // the fields makes a repeat call do nothing, which matters because both the destructor and
  // close() may queue it.
  void destroy() {
    if (pulse) g_source_remove(pulse);
    pulse = 0;
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    status = nullptr;
  }

  // Data is the progress bar; returning G_SOURCE_CONTINUE keeps the timer firing until destroy()
  // removes it.
  static gboolean on_pulse(gpointer bar) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    return G_SOURCE_CONTINUE;
  }
};

// window_ exists from the start so every lambda can capture it even if start() never runs; dead_
// starts true, so the other operations do nothing until start() succeeds.
StartupSplash::StartupSplash(std::string version_text)
    : version_text_(std::move(version_text)), window_(std::make_shared<Window>()) {}

// The lambda's copy of window_ keeps the Window alive after this object is destroyed.
StartupSplash::~StartupSplash() {
  // A hint still showing goes with the program.
  if (gtk_ready()) run_on_gtk_thread([w = window_] { w->destroy(); });
}

void StartupSplash::start() {
  if (!gtk_ready()) {
    startup_splash_log()->debug("No display: no start-up splash");
    return;
  }
  // The widgets are built with direct GTK calls, so the caller must already be on the GTK thread.
  auto& w = *window_;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(w.window, "lumaro-splash");
  gtk_window_set_title(GTK_WINDOW(w.window), SPLASH_TITLE);
  gtk_window_set_decorated(GTK_WINDOW(w.window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(w.window), SPLASH_WIDTH, SPLASH_HEIGHT);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, SPLASH_STYLE, -1, nullptr);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* title = named_label(SPLASH_TITLE, "lumaro-splash-title");
  GtkWidget* subtitle = named_label(SPLASH_SUBTITLE, "lumaro-splash-subtitle");
  w.status = named_label(SPLASH_FIRST_STATUS, "lumaro-splash-status");
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_widget_set_size_request(bar, 420, 16);
  gtk_widget_set_halign(bar, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(column), title, FALSE, FALSE, 0);
  // The last argument is padding in pixels added above and below that child, e.g. 16 on each side
  // of the status line.
  gtk_box_pack_start(GTK_BOX(column), subtitle, FALSE, FALSE, 6);
  gtk_box_pack_start(GTK_BOX(column), w.status, FALSE, FALSE, 16);
  gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
  if (!version_text_.empty()) {
    gtk_box_pack_start(GTK_BOX(column), named_label(version_text_.c_str(), "lumaro-splash-version"), FALSE, FALSE, 18);
  }
  for (GtkWidget* widget : {w.window, title, subtitle, w.status}) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Each style context took its own reference to the provider, so dropping ours does not free it.
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(w.window), column);
  // The bar is passed without a reference; that holds because destroy() removes this timer before
  // destroying the window that owns the bar.
  w.pulse = g_timeout_add(PULSE_MS, Window::on_pulse, bar);
  gtk_widget_show_all(w.window);
  // Cleared only here, so the early return without a display leaves the splash dead.
  dead_ = false;
  // The tray's loop starts later: draw now.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void StartupSplash::set_status(const std::string& text) {
  // The lambda still tests status, because the window may be destroyed before the task runs.
  if (dead_) return;
  startup_splash_log()->info("Splash status: {}", text);
  // text is captured by value because the caller's string may be gone by the time the task runs.
  run_on_gtk_thread([w = window_, text] {
    if (w->status) gtk_label_set_text(GTK_LABEL(w->status), text.c_str());
  });
}

void StartupSplash::close(bool hint) {
  // exchange lets exactly one caller through even when two threads close at once; a splash that
  // never started is already dead and returns here.
  if (dead_.exchange(true)) return;
  if (!hint) {
    run_on_gtk_thread([w = window_] { w->destroy(); });
    return;
  }
  run_on_gtk_thread([w = window_] {
    // A window already destroyed, for example by the destructor, has nothing to show the hint in.
    if (!w->status) return;
    gtk_label_set_text(GTK_LABEL(w->status), SPLASH_HINT);
    // The timeout owns a heap copy of the shared_ptr, which keeps the Window alive for the hint;
    // GLib deletes the copy through the destroy-notify after the callback returns G_SOURCE_REMOVE.
    // A hint time of 3.0 seconds becomes 3000 ms.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(SPLASH_HINT_SECONDS * 1000),
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Window>*>(data))->destroy();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Window>(w), [](gpointer data) { delete static_cast<std::shared_ptr<Window>*>(data); });
  });
}

// Rows go bottom to top, and each row's gap_above is added after its height. Traced with both
// flags set: version 50, progress 84, status 116, subtitle 152, title 178, icon 222. Without the
// version row, progress starts at 50.
std::vector<SplashElement> macos_splash_layout(bool with_version, bool with_icon) {
  struct Row {
    const char* name;
    double height;
    double gap_above;
  };
  std::vector<Row> rows;
  if (with_version) rows.push_back({"version", 16, 18});
  rows.push_back({"progress", 16, 16});
  rows.push_back({"status", 20, 16});
  rows.push_back({"subtitle", 20, 6});
  rows.push_back({"title", 30, 14});
  if (with_icon) rows.push_back({"icon", 48, 0});
  std::vector<SplashElement> out;
  double y = 50;
  for (const auto& row : rows) {
    out.push_back({row.name, y, row.height});
    y += row.height + row.gap_above;
  }
  return out;
}

}  // namespace lumaro::app
