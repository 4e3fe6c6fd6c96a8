#pragma once
// The page's life in the web view: a new document forgets the old one's
// channels and listeners, a dead web process brings the page back (the page
// then rejoins a run by itself), and the browser's own context menu never shows.

#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/shell_state.hpp"

namespace velmarind::shell {

// The query of the page's address after its web process died: the page says
// it had to restart.
inline constexpr std::string_view RESTARTED_QUERY = "?reiniciada";

void watch_page_life(WebKitWebView* view, GtkShell::State& state);

}  // namespace velmarind::shell
