/*
 * Turns three signals into GLib sources, so that gtk_main_quit runs from the main loop and not
 * inside a signal handler.
 */
#include "shell/quit_signals.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>

#include <csignal>

namespace velmarind::shell {

QuitOnSignals::QuitOnSignals() {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    watches_.push_back(g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          // Keeps the source installed, so its id is still valid for the destructor.
          return G_SOURCE_CONTINUE;
        },
        nullptr));
  }
}

QuitOnSignals::~QuitOnSignals() {
  for (const guint watch : watches_) g_source_remove(watch);
}

}  // namespace velmarind::shell
