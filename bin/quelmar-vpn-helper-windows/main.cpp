// quelmar-vpn-helper-windows: the Windows service QuelmarVpnHelper. It only
// runs when the service control manager starts it; it neither installs nor
// removes itself.

#include <cstdio>
#include <cstdlib>

#include "service.hpp"
#include "win_platform.hpp"

namespace {

// Lives until the process ends: detached connection threads and the control
// handler use it until then.
qvh::win::WinServiceHost* host() {
  static auto* h = new qvh::win::WinServiceHost();
  return h;
}

void WINAPI run_helper_service(DWORD /*argc*/, LPWSTR* /*argv*/) {
  try {
    qvh::run_helper_service(*host());
  } catch (...) {
    // Nothing may leave the service main into the platform: end at once.
    std::abort();
  }
}

}  // namespace

int main() {
  static wchar_t name[] = L"QuelmarVpnHelper";
  SERVICE_TABLE_ENTRYW table[] = {{name, run_helper_service}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    qvh::win::StderrDiagnostics diagnostics;
    qvh::write_diagnostic(diagnostics, "service dispatcher failed: IO error in winapi call");
  }
  std::fflush(nullptr);
  // Connection threads still running end with the process.
  ExitProcess(0);
}
