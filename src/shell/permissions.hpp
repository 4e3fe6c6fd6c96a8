#pragma once
// Whether the page of a window may call an operation of a shell service,
// consulted on every such call.

#include <string_view>

#include "config/application_context.hpp"

namespace velmarind::shell {

struct PageOrigin {
  std::string_view window_label;
  bool builtin_page = false;  // false for a page from any other address
};

// Allowed when a grant for the window (and, for a grant limited to the
// built-in page, for that page only) lists the operation and none denies it.
bool is_permitted(const config::PagePermissions& permissions, const PageOrigin& origin,
                  std::string_view operation);

}  // namespace velmarind::shell
