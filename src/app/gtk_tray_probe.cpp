#include "app/gtk_tray_probe.h"

#include "base/log.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace lumaro::app {

namespace {

base::Logger gtk_tray_probe_log() { return base::logger("lumaro.app.tray"); }

// The visible top-level windows that are not menus or tooltips.
std::vector<GtkWindow*> open_windows() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    auto* window = GTK_WINDOW(w->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(window))) {
      out.push_back(window);
    }
  }
  g_list_free(all);
  return out;
}

void walk(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
  visit(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data), visit);
    g_list_free(children);
  }
}

std::string title_of(GtkWindow* window) {
  const char* t = gtk_window_get_title(window);
  return t ? t : "";
}

std::string button_label(GtkWidget* w) {
  const char* l = gtk_button_get_label(GTK_BUTTON(w));
  return l ? l : "";
}

}  // namespace

boost::json::array read_open_windows() {
  boost::json::array out;
  for (GtkWindow* window : open_windows()) {
    boost::json::array labels, checks;
    walk(GTK_WIDGET(window), [&](GtkWidget* w) {
      if (!gtk_widget_get_visible(w)) return;
      if (GTK_IS_LABEL(w)) {
        labels.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
      } else if (GTK_IS_CHECK_BUTTON(w)) {
        checks.push_back(
            boost::json::object{{"label", button_label(w)},
                                {"checked", static_cast<bool>(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)))}});
      }
    });
    out.push_back(boost::json::object{{"title", title_of(window)}, {"labels", labels}, {"checks", checks}});
  }
  return out;
}

bool toggle_check_button(const std::string& label) {
  GtkWidget* found = nullptr;
  for (GtkWindow* window : open_windows()) {
    walk(GTK_WIDGET(window), [&](GtkWidget* w) {
      if (!found && GTK_IS_CHECK_BUTTON(w) && button_label(w) == label) found = w;
    });
  }
  if (found) gtk_button_clicked(GTK_BUTTON(found));
  return found != nullptr;
}

bool close_window(const std::string& title) {
  for (GtkWindow* window : open_windows()) {
    if (title_of(window) == title) {
      gtk_window_close(window);
      return true;
    }
  }
  return false;
}

namespace {

std::string ok(bool done, const std::string& what) {
  boost::json::object o{{"ok", done}};
  if (!done) o["error"] = what;
  return boost::json::serialize(o);
}

}  // namespace

struct GtkTrayProbe::Impl {
  GtkTrayProbe* owner = nullptr;
  GtkTrayBackend* tray = nullptr;
  std::string path;
  GSocketService* service = nullptr;

  struct Connection {
    Impl* impl;
    GSocketConnection* connection;
    GDataInputStream* in;
  };

  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    if (line) {
      std::string answer = c->impl->owner->answer(line) + "\n";
      g_free(line);
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->connection));
      g_output_stream_write_all(out, answer.data(), answer.size(), nullptr, nullptr, nullptr);
    }
    g_io_stream_close(G_IO_STREAM(c->connection), nullptr, nullptr);
    g_object_unref(c->in);
    g_object_unref(c->connection);
    delete c;
  }

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto* c = new Connection{impl, G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
    c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
    return TRUE;
  }
};

std::unique_ptr<GtkTrayProbe> GtkTrayProbe::from_env(GtkTrayBackend& tray) {
  const char* path = std::getenv("LUMARO_TRAY_PROBE");
  if (!path || !*path) return nullptr;
  return std::make_unique<GtkTrayProbe>(path, tray);
}

GtkTrayProbe::GtkTrayProbe(const std::string& path, GtkTrayBackend& tray) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->tray = &tray;
  impl_->path = path;
  ::unlink(path.c_str());
  GError* error = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  // Owner only from before the first connection can come: bound, restricted, then listening.
  const bool ready = socket && g_socket_bind(socket, address, FALSE, &error) && ::chmod(path.c_str(), 0600) == 0 &&
                     g_socket_listen(socket, &error);
  g_object_unref(address);
  if (ready) {
    impl_->service = g_socket_service_new();
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(impl_->service), socket, nullptr, &error)) {
      g_clear_object(&impl_->service);
    }
  }
  if (socket) g_object_unref(socket);
  if (!impl_->service) {
    const std::string reason = error ? error->message : "cannot restrict the socket";
    g_clear_error(&error);
    throw std::runtime_error("tray probe on " + path + ": " + reason);
  }
  g_signal_connect(impl_->service, "incoming", G_CALLBACK(Impl::on_incoming), impl_.get());
  g_socket_service_start(impl_->service);
  gtk_tray_probe_log()->info("Tray probe listening on {}", path);
}

GtkTrayProbe::~GtkTrayProbe() {
  g_socket_service_stop(impl_->service);
  g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
  g_signal_handlers_disconnect_by_data(impl_->service, impl_.get());
  g_object_unref(impl_->service);
  ::unlink(impl_->path.c_str());
}

std::string GtkTrayProbe::answer(const std::string& line) {
  const auto space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (command == "state") {
    boost::json::object state = impl_->tray->read_back();
    state["windows"] = read_open_windows();
    return boost::json::serialize(state);
  }
  if (command == "click") return ok(impl_->tray->click(argument), "no enabled menu item " + argument);
  if (command == "toggle") return ok(toggle_check_button(argument), "no check button " + argument);
  if (command == "close") return ok(close_window(argument), "no window " + argument);
  return ok(false, "unknown command " + command);
}

}  // namespace lumaro::app
