// The desktop program's GTK thread: the main thread, which runs GTK's main
// loop. init_gtk_on_main_thread() opens the display once and takes the
// default main context for the calling thread, so that work handed over
// with run_on_gtk_thread() from any other thread always waits for that loop
// instead of running where it was asked. Process-wide.
#pragma once

#include <functional>

namespace lumaro::app {

// On the main thread, before any other GTK use: true when a display could be
// opened. Later calls give the first answer.
bool init_gtk_on_main_thread();

// True once init_gtk_on_main_thread() has succeeded.
bool gtk_ready();

// Runs `work` on the GTK thread: at once when called there, else from the
// main loop's next iteration (g_main_context_invoke). Never blocks.
void run_on_gtk_thread(std::function<void()> work);

// On the GTK thread after its loop has ended: runs what is still queued, so
// that no handed-over work is left behind.
void drain_gtk_thread();

}  // namespace lumaro::app
