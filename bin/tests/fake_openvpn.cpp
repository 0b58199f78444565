// Stands in for OpenVPN in the helper's tests. Records its arguments on its
// standard output, or into the file given after "--log" (one
// "<length>:<bytes>" line each, after a "pid:<id>" line), then behaves by the
// profile's first line, a comment for OpenVPN ("# wait"; the words after "#"
// count), or by the value after "--config" itself when that names no file:
//   "exit:..."       ends at once with status 3;
//   "spawn:<path>"   starts a copy of itself that records into <path>, and waits;
//   "sockets:<path>" (Windows) writes the local port of every socket handle
//                    it holds, one "<port>" line each and then "done", to
//                    <path>, then waits;
//   anything else waits up to 120 s, so a leaked one does not live for ever.
// On Windows, a copy named taskkill.exe stands in for taskkill instead: it
// writes its raw command line to "<its own path>.cmdline" and exits.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>
#else
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
unsigned long current_pid() { return GetCurrentProcessId(); }
void pause_seconds(int s) { Sleep(static_cast<DWORD>(s) * 1000); }

// Every handle value a process can hold is a multiple of four.
void record_sockets(const std::string& path) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  for (std::uintptr_t h = 4; h < (1u << 16); h += 4) {
    // getsockname, because wine refuses getsockopt on an inherited socket.
    sockaddr_in addr{};
    int addr_len = sizeof addr;
    if (getsockname(static_cast<SOCKET>(h), reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) continue;
    if (addr.sin_family != AF_INET) continue;
    std::fprintf(f, "%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  }
  std::fputs("done\n", f);
  std::fclose(f);
}

bool stands_in_for_taskkill() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring self(buf, n);
  std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  if (name != L"taskkill.exe") return false;
  if (FILE* f = std::fopen((narrow(self.c_str()) + ".cmdline").c_str(), "wb")) {
    const std::string line = narrow(GetCommandLineW());
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  return true;
}
#else
unsigned long current_pid() { return static_cast<unsigned long>(getpid()); }
void pause_seconds(int s) { sleep(static_cast<unsigned>(s)); }
#endif

std::string read_whole(const std::string& path, bool& found) {
  std::string content;
  FILE* f = std::fopen(path.c_str(), "rb");
  found = f != nullptr;
  if (!f) return content;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  std::fclose(f);
  return content;
}

int run(const std::vector<std::string>& args, const char* self) {
  std::string log, config;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--log") log = args[i + 1];
    if (args[i] == "--config") config = args[i + 1];
  }
  bool profile_found = false;
  const std::string profile = config.empty() ? std::string() : read_whole(config, profile_found);
  if (profile_found) {
    config = profile.substr(0, profile.find_first_of("\r\n"));
    config.erase(0, config.find_first_not_of("# "));
  }
  if (FILE* f = log.empty() ? stdout : std::fopen(log.c_str(), "wb")) {
    std::fprintf(f, "pid:%lu\n", current_pid());
    for (const auto& a : args) {
      std::fprintf(f, "%zu:", a.size());
      std::fwrite(a.data(), 1, a.size(), f);
      std::fputc('\n', f);
    }
    if (f == stdout) {
      std::fflush(f);
    } else {
      std::fclose(f);
    }
  }
  if (config.rfind("exit:", 0) == 0) return 3;
#ifdef _WIN32
  if (config.rfind("sockets:", 0) == 0) record_sockets(config.substr(8));
#endif
#ifndef _WIN32
  if (config.rfind("spawn:", 0) == 0) {
    const pid_t child = fork();
    if (child == 0) {
      const std::string child_log = config.substr(6);
      execl(self, self, "--config", "wait", "--log", child_log.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
#else
  (void)self;
#endif
  for (int i = 0; i < 120; ++i) pause_seconds(1);
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  if (stands_in_for_taskkill()) return 0;
  // The record's bytes as they are, as OpenVPN's own log lines are.
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return run(args, nullptr);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args, argv[0]);
}
#endif
