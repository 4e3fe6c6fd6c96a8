#pragma once
// Handing work to the main loop, where GTK and WebKit objects live.

#include <glib.h>

#include <utility>

namespace velmarind::shell {

// Runs `work` on the main loop; right away when already there.
template <typename Work>
void on_main_loop(Work work) {
  auto* job = new Work(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace velmarind::shell
