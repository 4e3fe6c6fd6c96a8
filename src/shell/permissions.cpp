/*
 * Scans the grants that apply to the asking page: a deny ends the scan with a refusal, an allow is
 * only remembered, and with neither the answer is false.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace velmarind::shell {

namespace {

bool lists(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

bool applies(const config::PermissionGrant& grant, const PageOrigin& origin) {
  return lists(grant.windows, origin.window_label) && (origin.builtin_page || !grant.builtin_page_only);
}

}  // namespace

bool is_permitted(const config::PagePermissions& permissions, const PageOrigin& origin,
                  std::string_view operation) {
  bool allowed = false;
  for (const auto& grant : permissions.grants) {
    if (!applies(grant, origin)) {
      continue;
    }
    if (lists(grant.deny, operation)) {
      return false;
    }
    // A later grant may still deny, so an allow cannot return here.
    allowed = allowed || lists(grant.allow, operation);
  }
  return allowed;
}

}  // namespace velmarind::shell
