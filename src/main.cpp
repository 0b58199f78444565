// quelmar-vpn-desktop: the VPN client's desktop program.
#include "desktop/startup/app.hpp"

int main() { return qvpn::desktop::run_desktop({}); }
