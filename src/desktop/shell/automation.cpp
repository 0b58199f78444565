#include "desktop/shell/shell.hpp"


namespace qvpn::desktop {

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quelmar-vpn-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_view), self);
}

WebKitWebView* Shell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // The session drives the window the user sees; the program opens no other.
  auto* shell = static_cast<Shell*>(self);
  return shell->windows_.empty() ? nullptr : shell->windows_.front()->view_;
}

}  // namespace qvpn::desktop
