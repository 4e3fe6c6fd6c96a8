#include "shell/page_life.hpp"

#include <string>

namespace velmarind::shell {

using State = GtkShell::State;

namespace {

void leave_document(State& state) {
  state.drop_listeners.clear();
  // Answers the old document was told to fetch go unfetched.
  if (state.answers) state.answers->forget_all();
  state.channels->leave_page();
  state.page->drop_queued();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    leave_document(*static_cast<State*>(data));
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& state = *static_cast<State*>(data);
  leave_document(state);
  // Ended on purpose by the shell itself: the window is going away.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || state.window == nullptr) {
    return;
  }
  g_printerr("El proceso de la página terminó (%s); se carga de nuevo.\n",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "falla" : "sin memoria");
  const std::string address = state.start_address + std::string(RESTARTED_QUERY);
  webkit_web_view_load_uri(view, address.c_str());
}

}  // namespace

void watch_page_life(WebKitWebView* view, State& state) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &state);
  // Back, Forward, Reload, in English, over a page that has its own ways.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                  -> gboolean { return TRUE; }),
                   nullptr);
}

}  // namespace velmarind::shell
