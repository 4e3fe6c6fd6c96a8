#pragma once
// The second wall behind the page's policy: the web view itself refuses
// every request outside the page's own address (and the data: pictures of
// its style sheet), whatever the page's document says.

#include <webkit2/webkit2.h>

#include <expected>
#include <string>
#include <string_view>

namespace velmarind::shell {

// The content rules, as WebKit's filter language.
std::string request_rules(std::string_view origin);

// Compiled once per start (kept in the cache folder named by `identifier`),
// before the page loads, so that no request of the page comes before it.
std::expected<void, std::string> install_request_filter(std::string_view identifier, WebKitUserContentManager* content);

}  // namespace velmarind::shell
