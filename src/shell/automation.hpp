#pragma once
// WebKitWebDriver's way into the window, for the test build only.

#include <webkit2/webkit2.h>

#include "shell/shell_state.hpp"

namespace velmarind::shell {

// Lets a WebDriver session take over `state.view` (read when the session starts).
void allow_automation(WebKitWebContext* web_context, GtkShell::State& state);

// WebDriver ends its session by closing the browsing context: the window closes.
void close_window_on_view_close(WebKitWebView* view, GtkShell::State& state);

}  // namespace velmarind::shell
