#include "app/gtk_main_thread.h"

#include "base/log.h"

#include <gtk/gtk.h>

#include <atomic>
#include <exception>
#include <mutex>

namespace lumaro::app {

namespace {

std::once_flag init_once;
std::atomic<bool> ready{false};

gboolean run_work(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (const std::exception& e) {
    base::logger("lumaro.app.tray")->error("GTK work failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool init_gtk_on_main_thread() {
  std::call_once(init_once, [] {
    if (!gtk_init_check(nullptr, nullptr)) return;
    // Held for the life of the process: other threads then never acquire
    // the context, and g_main_context_invoke queues their work for the loop.
    g_main_context_acquire(g_main_context_default());
    ready = true;
  });
  return ready;
}

bool gtk_ready() { return ready; }

void run_on_gtk_thread(std::function<void()> work) {
  if (!ready) return;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work, new std::function<void()>(std::move(work)),
                             free_work);
}

void drain_gtk_thread() {
  if (!ready) return;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace lumaro::app
