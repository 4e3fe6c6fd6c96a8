/*
 * Connects a WebDriver session to the view the shell already has. When the web context reports a
 * started session, the handler gives it the application's name and version, then answers its
 * request for a web view with `state.view`. The handlers hold a bare pointer to the State, which
 * must outlive whatever can still emit these signals.
 */
#include "shell/automation.hpp"

#include <string>

namespace velmarind::shell {

using State = GtkShell::State;

namespace {

WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& state = *static_cast<const State*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  // The std::string temporary supplies the null-terminated text the C call needs and lives until
  // that call ends.
  webkit_application_info_set_name(info, std::string(state.context.identity.product_name).c_str());
  const auto& version = state.context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(version.major), static_cast<guint64>(version.minor),
                                      static_cast<guint64>(version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), data);
}

}  // namespace

void allow_automation(WebKitWebContext* web_context, State& state) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &state);
}

void close_window_on_view_close(WebKitWebView* view, State& state) {
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto& owner = *static_cast<State*>(data);
                     if (owner.window != nullptr) gtk_widget_destroy(owner.window);
                   }),
                   &state);
}

}  // namespace velmarind::shell
