/*
 * Decides where a window's web view may navigate. New-window requests never open a window; web
 * addresses among them go to the external opener. Ordinary navigations are used only for the
 * application's own origin, the two about: frame documents, or what the optional extra predicate
 * accepts.
 */
#include "desktop/shell/shell.hpp"

#include <string>

namespace qvpn::desktop {

// ---- navigation ----

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer win) {
  auto* w = static_cast<Window*>(win);
  // Returning FALSE leaves response decisions (whether to show a fetched resource) to WebKit's
  // default handler; only navigation and new-window actions are judged here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* u = webkit_uri_request_get_uri(request);
  std::string uri = u ? u : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The program has one window: web addresses go to the user's browser.
    if (is_web_address(uri)) w->shell_->opts_.open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const auto& extra = w->shell_->opts_.extra_navigation_allowed;
  if (navigation_verdict(uri) == NavigationVerdict::Allow || (extra && extra(uri))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer win) {
  // window.open comes here without a new-window decision: same rule, no window.
  auto* w = static_cast<Window*>(win);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* u = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (u && is_web_address(u)) w->shell_->opts_.open_external(u);
  // A null widget tells WebKit that no view was created, so the page gets no new window.
  return nullptr;
}

}  // namespace qvpn::desktop
