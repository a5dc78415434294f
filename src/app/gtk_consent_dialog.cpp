#include "app/gtk_consent_dialog.h"

#include "base/log.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace lumaro::app {

using auth::DialogResult;

namespace {

base::Logger gtk_consent_dialog_log() {
  static const base::Logger l = base::logger("lumaro.app.consent_dialog");
  return l;
}

// Widget names the style sheet below refers to.
constexpr const char* HEADING_NAME = "lumaro-consent-heading";
constexpr const char* TEXT_NAME = "lumaro-consent-text";
constexpr const char* DECLINE_NAME = "lumaro-consent-decline";
constexpr const char* ACCEPT_NAME = "lumaro-consent-accept";

constexpr int HEADING_SPACE = 10;
constexpr int SIDE_MARGIN = 12;
constexpr int BUTTON_SPACING = 8;

// Themes draw buttons with a gradient image over the colour, so the accept
// button drops the image to show its green, and the theme's text shadow,
// which blurs white on green. The label rule matters because some themes
// colour button labels themselves instead of inheriting.
std::string style_sheet() {
  std::string css;
  css += "#lumaro-consent-heading { font-weight: bold; font-size: 13pt; }\n";
  css += "#lumaro-consent-text { font-size: 11pt; }\n";
  css += "#lumaro-consent-decline, #lumaro-consent-accept { font-size: 12pt; }\n";
  css +=
      "#lumaro-consent-accept { font-weight: bold; color: white; text-shadow: none; background-image: none; "
      "background-color: ";
  css += auth::DIALOG_ACCEPT_COLOUR;
  css += "; }\n";
  css += "#lumaro-consent-accept label { color: white; text-shadow: none; }\n";
  return css;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* p) const { g_main_loop_unref(p); }
};

// What the signal handlers share with ask_blocking(); lives on ask()'s stack for the
// whole nested loop.
struct Run {
  GMainLoop* loop = nullptr;
  DialogResult::Kind kind = DialogResult::Kind::declined;
};

void finish(Run& run, DialogResult::Kind kind) {
  run.kind = kind;
  g_main_loop_quit(run.loop);
}

void on_accept(GtkButton*, gpointer data) { finish(*static_cast<Run*>(data), DialogResult::Kind::accepted); }

void on_decline(GtkButton*, gpointer data) { finish(*static_cast<Run*>(data), DialogResult::Kind::declined); }

// Closing by the frame declines. The window stays alive (TRUE stops the
// default destroy) so that ask_blocking() tears it down in one place.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  finish(*static_cast<Run*>(data), DialogResult::Kind::declined);
  return TRUE;
}

// GTK refuses text that is not UTF-8 with a critical warning and shows
// nothing, so bad bytes are replaced rather than losing the whole text.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::string init_failure_reason() {
  const gchar* wayland = g_getenv("WAYLAND_DISPLAY");
  const gchar* x11 = g_getenv("DISPLAY");
  std::string reason = "GTK could not be initialised (cannot open display";
  if (wayland && *wayland) reason += std::string(" WAYLAND_DISPLAY=") + wayland;
  if (x11 && *x11) reason += std::string(" DISPLAY=") + x11;
  return reason + ")";
}

GtkWidget* build_window(const std::string& agreement_text, Run& run) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), auth::DIALOG_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(window), auth::DIALOG_WIDTH, auth::DIALOG_HEIGHT);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &run);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), column);

  const std::string heading = std::string(auth::DIALOG_HEADING) + "\n" + auth::DIALOG_SUBHEADING;
  GtkWidget* label = gtk_label_new(heading.c_str());
  gtk_widget_set_name(label, HEADING_NAME);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(label, HEADING_SPACE);
  gtk_widget_set_margin_bottom(label, HEADING_SPACE);
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_widget_set_margin_start(scroller, SIDE_MARGIN);
  gtk_widget_set_margin_end(scroller, SIDE_MARGIN);
  gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);

  GtkWidget* text = gtk_text_view_new();
  gtk_widget_set_name(text, TEXT_NAME);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text), FALSE);
  // Words first; a URL or other run longer than the line still breaks
  // rather than being cut off, since the area never scrolls sideways.
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text), 4);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(text), 4);
  const std::string shown = valid_utf8(agreement_text);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), shown.c_str(),
                           static_cast<gint>(shown.size()));
  gtk_container_add(GTK_CONTAINER(scroller), text);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, BUTTON_SPACING);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  gtk_widget_set_margin_start(buttons, SIDE_MARGIN);
  gtk_widget_set_margin_end(buttons, SIDE_MARGIN);
  gtk_widget_set_margin_top(buttons, SIDE_MARGIN);
  gtk_widget_set_margin_bottom(buttons, SIDE_MARGIN);
  gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);

  GtkWidget* decline = gtk_button_new_with_label(auth::DIALOG_DECLINE);
  gtk_widget_set_name(decline, DECLINE_NAME);
  g_signal_connect(decline, "clicked", G_CALLBACK(on_decline), &run);
  gtk_box_pack_start(GTK_BOX(buttons), decline, FALSE, FALSE, 0);

  GtkWidget* accept = gtk_button_new_with_label(auth::DIALOG_ACCEPT);
  gtk_widget_set_name(accept, ACCEPT_NAME);
  g_signal_connect(accept, "clicked", G_CALLBACK(on_accept), &run);
  gtk_box_pack_start(GTK_BOX(buttons), accept, FALSE, FALSE, 0);

  return window;
}

// Installs the style sheet for the screen while the window is up: a sheet
// on a widget alone would not reach the label inside the accept button.
class ScreenStyle {
 public:
  ScreenStyle() : provider_(gtk_css_provider_new()), screen_(gdk_screen_get_default()) {
    const std::string css = style_sheet();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider_.get(), css.c_str(), static_cast<gssize>(css.size()), &error)) {
      // Unstyled buttons still work; the question matters more than colour.
      gtk_consent_dialog_log()->warn("Consent dialog style not applied: {}", error ? error->message : "unknown error");
      g_clear_error(&error);
      return;
    }
    if (!screen_) return;
    gtk_style_context_add_provider_for_screen(screen_, GTK_STYLE_PROVIDER(provider_.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    installed_ = true;
  }
  ~ScreenStyle() {
    if (installed_) gtk_style_context_remove_provider_for_screen(screen_, GTK_STYLE_PROVIDER(provider_.get()));
  }
  ScreenStyle(const ScreenStyle&) = delete;
  ScreenStyle& operator=(const ScreenStyle&) = delete;

 private:
  std::unique_ptr<GtkCssProvider, GObjectUnref> provider_;
  GdkScreen* screen_;
  bool installed_ = false;
};

}  // namespace

DialogResult GtkConsentDialog::ask_blocking(const std::string& agreement_text) {
  if (!gtk_init_check(nullptr, nullptr)) return DialogResult::unavailable(init_failure_reason());

  ScreenStyle style;
  std::unique_ptr<GMainLoop, MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));
  Run run;
  run.loop = loop.get();

  GtkWidget* window = build_window(agreement_text, run);
  gtk_widget_show_all(window);
  g_main_loop_run(loop.get());

  gtk_widget_destroy(window);
  // Let the display see the window go before the caller carries on (the
  // gateway may take a while to start and the window must not linger).
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return run.kind == DialogResult::Kind::accepted ? DialogResult::accepted() : DialogResult::declined();
}

namespace {

bool env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::unique_ptr<auth::ConsentDialog> make_consent_dialog() {
  if (env_non_empty("DISPLAY") || env_non_empty("WAYLAND_DISPLAY")) return std::make_unique<GtkConsentDialog>();
  return std::make_unique<auth::NoDisplayConsentDialog>();
}

}  // namespace lumaro::app
