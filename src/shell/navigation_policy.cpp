/*
 * Allows a navigation only when its address lies at the origin, and uses the same test to tell
 * whether the view shows the built-in page.
 */
#include "shell/navigation_policy.hpp"

namespace velmarind::shell {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Points at the very string given to keep_to_page_origin, not at a copy.
  const auto& origin = *static_cast<const std::string*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // FALSE leaves the remaining decisions, such as those on responses, to WebKit's default.
    return FALSE;
  }
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_page_address(origin, uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

bool is_page_address(std::string_view origin, std::string_view uri) {
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

bool shows_builtin_page(WebKitWebView* view, std::string_view origin) {
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr && is_page_address(origin, uri);
}

void keep_to_page_origin(WebKitWebView* view, const std::string& origin) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<std::string*>(&origin));
}

}  // namespace velmarind::shell
