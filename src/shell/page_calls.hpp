#pragma once
// The calls of the page as they arrive from the web view: checked to come
// from the built-in page, read, and handed to a command or a shell service.

#include <webkit2/webkit2.h>

#include "shell/shell_state.hpp"

namespace velmarind::shell {

// Connects the one script message handler of `content` to `state`.
void receive_page_calls(WebKitUserContentManager* content, GtkShell::State& state);

}  // namespace velmarind::shell
