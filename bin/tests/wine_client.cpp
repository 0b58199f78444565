// A client of the service for the wine run: the service finds its client
// from the connection's owning process, which must be a process of the same
// system. Sends its first argument and a line feed to 127.0.0.1:49877
// (trying to connect until the optional second argument's seconds have
// passed, 30 by default), writes the reply to standard output, and
// "<reset>" after it when the service reset the connection; "<unreachable>"
// when nothing listens. "@<n>" sends n bytes of "x" instead, with no line
// feed.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void write_out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::string first = narrow(argv[1]);
  const std::string line =
      first.rfind("@", 0) == 0 ? std::string(std::strtoul(first.c_str() + 1, nullptr, 10), 'x') : first + "\n";
  const ULONGLONG deadline = GetTickCount64() + 1000ULL * (argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 30);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = INVALID_SOCKET;
  for (;;) {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(49877);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    closesocket(s);
    if (GetTickCount64() > deadline) {
      write_out("<unreachable>");
      return 0;
    }
    Sleep(200);
  }
  std::string out;
  bool ended = false;
  // One receive into `out`; false once the stream has ended, either way.
  auto receive = [&] {
    char buf[4096];
    const int n = recv(s, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0) {
      const int code = WSAGetLastError();
      out += code == WSAECONNRESET ? "<reset>" : "<error " + std::to_string(code) + ">";
    }
    ended = true;
    return false;
  };
  // What the service answers while the line is still being sent is read at
  // once, as a client that reads while it sends would.
  for (std::size_t sent = 0; sent < line.size() && !ended;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval none{0, 0};
    if (select(0, &readable, nullptr, nullptr, &none) > 0) {
      receive();
      continue;
    }
    const std::size_t chunk = std::min<std::size_t>(line.size() - sent, 64 * 1024);
    const int n = send(s, line.data() + sent, static_cast<int>(chunk), 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  while (!ended && receive()) {
  }
  closesocket(s);
  write_out(out);
  return 0;
}
