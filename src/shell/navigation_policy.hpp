#pragma once
// The page never leaves the built-in origin: a dropped file, a link or a
// script cannot turn the window into a browser, nor open a second window.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace velmarind::shell {

// `uri` lies at `origin` (the origin itself, or below it).
bool is_page_address(std::string_view origin, std::string_view uri);

// The view shows a document of the built-in page right now.
bool shows_builtin_page(WebKitWebView* view, std::string_view origin);

// `origin` must outlive the view.
void keep_to_page_origin(WebKitWebView* view, const std::string& origin);

}  // namespace velmarind::shell
