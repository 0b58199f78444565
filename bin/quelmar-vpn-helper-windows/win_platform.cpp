#include "win_platform.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "windows_path.hpp"

namespace qvh::win {

namespace {

std::string wsa_error() { return os_error_text(static_cast<DWORD>(WSAGetLastError())); }
std::string last_error() { return os_error_text(GetLastError()); }

void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET new_socket(int family, int type, int protocol, WSAPROTOCOL_INFOW* info) {
  SOCKET s = WSASocketW(family, type, protocol, info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && (WSAGetLastError() == WSAEPROTOTYPE || WSAGetLastError() == WSAEINVAL)) {
    // Systems without WSA_FLAG_NO_HANDLE_INHERIT: clear the flag afterwards.
    // Should that fail, children still get none: each is given only its
    // standard handles (see create_process).
    s = WSASocketW(family, type, protocol, info, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

// Switches a socket's non-blocking mode; the error text when it refuses.
std::optional<std::string> set_nonblocking_mode(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(s, FIONBIO, &mode) != 0) return wsa_error();
  return std::nullopt;
}

// select() on one socket for reading or writing: 1 ready, 0 timed out, SOCKET_ERROR.
int wait_ready(SOCKET s, bool for_writing, std::chrono::milliseconds limit) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  return for_writing ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
}

class WinConnection : public Connection {
 public:
  explicit WinConnection(SOCKET s) : s_(s) {}
  ~WinConnection() override { closesocket(s_); }

  std::optional<std::string> set_blocking() override {
    return set_nonblocking_mode(s_, false);
  }

  std::unique_ptr<Connection> duplicate(std::string& error) override {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(s_, GetCurrentProcessId(), &info) != 0) {
      error = wsa_error();
      return nullptr;
    }
    SOCKET copy = new_socket(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info);
    if (copy == INVALID_SOCKET) {
      error = wsa_error();
      return nullptr;
    }
    return std::make_unique<WinConnection>(copy);
  }

  IoResult receive(char* buffer, std::size_t size, std::chrono::milliseconds idle_limit) override {
    IoResult r;
    const int ready = wait_ready(s_, false, idle_limit);
    if (ready == SOCKET_ERROR) {
      r.ok = false;
      r.error = wsa_error();
      return r;
    }
    if (ready == 0) {
      r.timed_out = true;
      return r;
    }
    const int n = recv(s_, buffer, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    if (n == SOCKET_ERROR) {
      r.ok = false;
      r.error = wsa_error();
      return r;
    }
    r.bytes = static_cast<std::size_t>(n);
    return r;
  }

  void shutdown_send() override { ::shutdown(s_, SD_SEND); }

  IoResult send(const char* data, std::size_t size, std::chrono::milliseconds limit) override {
    IoResult r;
    // A blocking send waits until the client has made room for all of it,
    // however long that takes: the reply is sent without waiting, in what fits.
    if (!nonblocking_) {
      if (auto error = set_nonblocking_mode(s_, true)) {
        r.ok = false;
        r.error = *error;
        return r;
      }
      nonblocking_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = time_left(deadline);
      if (left.count() <= 0) {
        r.timed_out = true;
        return r;
      }
      const int ready = wait_ready(s_, true, left);
      if (ready == SOCKET_ERROR) {
        r.ok = false;
        r.error = wsa_error();
        return r;
      }
      if (ready == 0) continue;
      const int n = ::send(s_, data, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
      if (n == SOCKET_ERROR) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        r.ok = false;
        r.error = wsa_error();
        return r;
      }
      r.bytes = static_cast<std::size_t>(n);
      return r;
    }
  }

 private:
  SOCKET s_;
  bool nonblocking_ = false;
};

class WinListener : public Listener {
 public:
  explicit WinListener(SOCKET s) : s_(s) {}
  ~WinListener() override { closesocket(s_); }

  std::optional<std::string> set_nonblocking() override {
    return set_nonblocking_mode(s_, true);
  }

  AcceptResult accept() override {
    AcceptResult r;
    SOCKET s = ::accept(s_, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      r.kind = WSAGetLastError() == WSAEWOULDBLOCK ? AcceptResult::Kind::WouldBlock : AcceptResult::Kind::Failed;
      return r;
    }
    // Whether or not this takes, no child can receive the socket: each is
    // given only its standard handles (see create_process).
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    r.kind = AcceptResult::Kind::Accepted;
    r.connection = std::make_unique<WinConnection>(s);
    return r;
  }

 private:
  SOCKET s_;
};

class WinChild : public ChildProcess {
 public:
  WinChild(HANDLE process, HANDLE thread) : process_(process), thread_(thread) {}
  ~WinChild() override {
    CloseHandle(process_);
    CloseHandle(thread_);
  }
  std::uint32_t pid() const override { return GetProcessId(process_); }
  Probe probe() override {
    const DWORD w = WaitForSingleObject(process_, 0);
    if (w == WAIT_TIMEOUT) return Probe::Running;
    if (w != WAIT_OBJECT_0) return Probe::Failed;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return Probe::Failed;
    return Probe::Exited;
  }
  void terminate() override { TerminateProcess(process_, 1); }
  void wait() override { WaitForSingleObject(process_, INFINITE); }

 private:
  HANDLE process_;
  HANDLE thread_;
};

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

HANDLE open_null_device() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                     0, nullptr);
}

std::wstring system_directory() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

std::wstring windows_directory() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows");
}

bool is_file(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// `file` in `dir`, with a separator between them unless `dir` ends in one.
std::wstring join_path(std::wstring dir, const std::wstring& file) {
  if (dir.empty() || (dir.back() != L'\\' && dir.back() != L'/')) dir += L'\\';
  return dir + file;
}

// A bare program name is looked up in PATH, then in the system and Windows
// directories, never in the current directory; ".exe" is added when the
// name has no extension.
std::optional<std::wstring> find_program(const std::wstring& name, const std::wstring& system_directory) {
  const std::wstring file = name.find(L'.') == std::wstring::npos ? name + L".exe" : name;
  std::vector<std::wstring> dirs;
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n > 0) {
    std::wstring path(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(got);
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::wstring dir = path.substr(start, end - start);
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
      // Relative entries would name the current directory again.
      if (dir.size() >= 2 && (dir[1] == L':' || (dir[0] == L'\\' && dir[1] == L'\\'))) dirs.push_back(dir);
      start = end + 1;
    }
  }
  dirs.push_back(system_directory);
  dirs.push_back(windows_directory());
  for (const auto& dir : dirs) {
    std::wstring candidate = join_path(dir, file);
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The list of the only handles a child receives.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (attributes_) DeleteProcThreadAttributeList(attributes_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  // Nothing on success, else the error text.
  std::optional<std::string> build() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    attributes_ = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_error();
    }
    return std::nullopt;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return attributes_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes_ = nullptr;
};

// CreateProcessW with the standard handles (inheritable, or null) as the
// only handles the child inherits: whatever else this process holds
// inheritable at that moment (a connection's socket among them) stays here.
bool create_process(const std::wstring& application, const std::string& command_line_utf8, HANDLE in, HANDLE out,
                    HANDLE err, PROCESS_INFORMATION& pi, std::string& error) {
  std::wstring command_line = widen(command_line_utf8);
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (h && h != INVALID_HANDLE_VALUE && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  InheritList list(inherited);
  if (auto e = list.build()) {
    error = *e;
    return false;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list.get();
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    error = last_error();
    return false;
  }
  return true;
}

}  // namespace

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string os_error_text(DWORD code) {
  wchar_t buf[2048];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                                 sizeof buf / sizeof buf[0], nullptr);
  std::string text;
  if (n == 0) {
    text = "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(GetLastError()) + ")";
  } else {
    std::wstring w(buf, n);
    while (!w.empty() && (w.back() == L' ' || w.back() == L'\r' || w.back() == L'\n' || w.back() == L'\t')) w.pop_back();
    text = narrow(w);
  }
  return text + " (os error " + std::to_string(code) + ")";
}

ListenResult WinNetwork::listen(int backlog) {
  ensure_winsock();
  ListenResult r;
  SOCKET s = new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr);
  if (s == INVALID_SOCKET) {
    r.error = wsa_error();
    return r;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0) {
    r.error = wsa_error();
    closesocket(s);
    return r;
  }
  int len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound_port_ = ntohs(addr.sin_port);
  r.listener = std::make_unique<WinListener>(s);
  return r;
}

StartResult WinProcessControl::start(const std::string& program, const std::vector<std::string>& args) {
  StartResult r;
  if (program.empty() || program.back() == '\\' || program.back() == '/') {
    r.error = "program path has no file name";
    return r;
  }
  std::wstring application = widen(program);
  if (program.find_first_of("\\/:") == std::string::npos) {
    auto found = find_program(application, system_directory_);
    if (!found) {
      r.error = "program not found";
      return r;
    }
    application = *found;
  }
  Handle null_in(open_null_device()), null_out(open_null_device()), null_err(open_null_device());
  if (!null_in.valid() || !null_out.valid() || !null_err.valid()) {
    r.error = last_error();
    return r;
  }
  PROCESS_INFORMATION pi{};
  if (!create_process(application, windows_command_line(program, args), null_in.get(), null_out.get(),
                      null_err.get(), pi, r.error)) {
    return r;
  }
  r.child = std::make_unique<WinChild>(pi.hProcess, pi.hThread);
  return r;
}

TaskkillCommand taskkill_command(const std::wstring& system_directory, std::uint32_t pid) {
  TaskkillCommand command;
  command.application = join_path(system_directory, L"taskkill.exe");
  command.command_line = windows_command_line(narrow(command.application), {"/PID", std::to_string(pid), "/T", "/F"});
  return command;
}

WinProcessControl::WinProcessControl() : system_directory_(system_directory()) {}

void WinProcessControl::kill_tree(std::uint32_t pid) {
  const TaskkillCommand taskkill = taskkill_command(system_directory_, pid);
  Handle null_out(open_null_device()), null_err(open_null_device());
  // Standard input stays the service's own (usually none).
  HANDLE own_in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE in = nullptr;
  if (own_in && own_in != INVALID_HANDLE_VALUE) {
    DuplicateHandle(GetCurrentProcess(), own_in, GetCurrentProcess(), &in, 0, TRUE, DUPLICATE_SAME_ACCESS);
  }
  Handle in_copy(in);
  PROCESS_INFORMATION pi{};
  std::string error;
  if (!create_process(taskkill.application, taskkill.command_line, in, null_out.get(), null_err.get(), pi, error)) {
    return;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

namespace {

std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* value) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  if (text.empty()) return std::nullopt;
  return text;
}

// Opens for reading attributes or data without following a final reparse
// point, and so that a named pipe a client might put in the way learns no
// more of the service than its identity.
HANDLE open_plain(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                         SECURITY_IDENTIFICATION,
                     nullptr);
}

std::wstring full_path(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  out.resize(got);
  return out;
}

constexpr const wchar_t* kCopyPattern = L"profile-*.ovpn";

class WinProfileCopy : public ProfileCopy {
 public:
  WinProfileCopy(std::wstring path) : wide_(std::move(path)), path_(narrow(wide_)) {}
  ~WinProfileCopy() override { DeleteFileW(wide_.c_str()); }
  const std::string& path() const override { return path_; }

 private:
  std::wstring wide_;
  std::string path_;
};

}  // namespace

std::optional<std::string> configured_openvpn_program() {
  auto path = registry_text(L"SYSTEM\\CurrentControlSet\\Services\\QuelmarVpnHelper\\Parameters", L"OpenVpnPath");
  if (!path) path = registry_text(L"SOFTWARE\\OpenVPN", L"exe_path");
  if (!path) return std::nullopt;
  return narrow(*path);
}

WinConnectFiles::WinConnectFiles() {
  PWSTR data = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data) == S_OK) {
    folder_ = join_path(data, L"QuelmarVpnHelper");
  }
  CoTaskMemFree(data);
}

std::optional<std::string> WinConnectFiles::identity(const std::string& path) {
  // A device or network path is never opened for a client.
  if (windows_path_form_refusal(path)) return std::nullopt;
  // Opened through any link, so that a link to the program names the program.
  Handle followed(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!followed.valid()) return std::nullopt;
  const DWORD n = GetFinalPathNameByHandleW(followed.get(), nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return std::nullopt;
  std::wstring final_path(n, L'\0');
  const DWORD got =
      GetFinalPathNameByHandleW(followed.get(), final_path.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (got == 0 || got >= n) return std::nullopt;
  final_path.resize(got);
  // File names ignore case: fold it the way the file system compares names.
  CharUpperBuffW(final_path.data(), static_cast<DWORD>(final_path.size()));
  return narrow(final_path);
}

std::optional<std::string> WinConnectFiles::refusal(FileUse use, const std::string& path) {
  if (auto form = windows_path_form_refusal(path)) return form;
  const std::wstring full = full_path(widen(path));
  // Every part that exists, the file itself included: no reparse point
  // (junction, link, mount point), which could lead the service somewhere
  // the client may not write.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  bool exists = true;
  for (std::size_t end = full.find(L'\\', 3);; end = full.find(L'\\', end + 1)) {
    const std::wstring prefix = full.substr(0, end);
    if (!GetFileAttributesExW(prefix.c_str(), GetFileExInfoStandard, &data)) {
      exists = false;
      break;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::string("a path through a reparse point");
    if (end == std::wstring::npos) break;
  }
  if (!exists) {
    if (use == FileUse::Log) return std::nullopt;
    return last_error();
  }
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return std::string("not a regular file");
  }
  const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (use == FileUse::Credentials && size > kMaxCredentialsBytes) {
    return "larger than " + std::to_string(kMaxCredentialsBytes) + " bytes";
  }
  return std::nullopt;
}

FileRead WinConnectFiles::read_profile(const std::string& path, std::size_t limit) {
  FileRead r;
  Handle file(open_plain(widen(path), GENERIC_READ));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
    r.error = last_error();
    return r;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    r.error = "not a regular file";
    return r;
  }
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 1 << 20));
    if (!ReadFile(file.get(), bytes.data() + got, want, &n, nullptr)) {
      r.error = last_error();
      return r;
    }
    if (n == 0) break;
    got += n;
  }
  r.too_large = got > limit;
  bytes.resize(std::min(got, limit));
  r.bytes = std::move(bytes);
  return r;
}

std::optional<std::string> WinConnectFiles::ensure_folder() {
  std::lock_guard<std::mutex> l(folder_mutex_);
  if (folder_ready_) return std::nullopt;
  if (folder_.empty()) return std::string("the program data folder is unknown");
  // Owned by the Administrators, full control for SYSTEM and the
  // Administrators only, nothing inherited from the folder above.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    return last_error();
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
  std::optional<std::string> error;
  if (!CreateDirectoryW(folder_.c_str(), &sa)) {
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      error = last_error();
    } else {
      // Made before us, maybe by someone else: it must be a plain folder,
      // and it gets the owner and access it would have had.
      const DWORD attributes = GetFileAttributesW(folder_.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        error = "the service's folder " + narrow(folder_) + " is not a plain folder";
      } else {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        PSID owner = nullptr;
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
        const DWORD rc = SetNamedSecurityInfoW(folder_.data(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                   PROTECTED_DACL_SECURITY_INFORMATION,
                                               owner, nullptr, dacl, nullptr);
        if (rc != ERROR_SUCCESS) error = os_error_text(rc);
      }
    }
  }
  LocalFree(descriptor);
  if (!error) folder_ready_ = true;
  return error;
}

CopyResult WinConnectFiles::write_profile_copy(std::string_view bytes) {
  static std::atomic<unsigned long> counter{0};
  CopyResult r;
  if (auto error = ensure_folder()) {
    r.error = *error;
    return r;
  }
  const std::wstring path = join_path(folder_, L"profile-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                   std::to_wstring(GetTickCount64()) + L"-" +
                                                   std::to_wstring(counter.fetch_add(1)) + L".ovpn");
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    r.error = last_error();
    return r;
  }
  auto copy = std::make_unique<WinProfileCopy>(path);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(file.get(), bytes.data(), want, &written, nullptr) || written == 0) {
      r.error = last_error();
      return r;
    }
    bytes.remove_prefix(written);
  }
  r.copy = std::move(copy);
  return r;
}

void WinConnectFiles::remove_profile_copies() {
  if (folder_.empty()) return;
  // Through a planted junction this would delete files elsewhere.
  const DWORD attributes = GetFileAttributesW(folder_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(join_path(folder_, kCopyPattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW(join_path(folder_, found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

void WinSleeper::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void StderrDiagnostics::write_line(std::string_view line) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (!err || err == INVALID_HANDLE_VALUE) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(err, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

namespace {
std::optional<std::string> report(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD accepted) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  if (!SetServiceStatus(handle, &status)) return std::string("IO error in winapi call");
  return std::nullopt;
}

DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  try {
    return handle_service_control(control, event_type, event_data, *static_cast<ControlHandlerContext*>(context));
  } catch (...) {
    // No failure may pass into the service manager's code.
    std::abort();
  }
}
}  // namespace

std::optional<std::string> ScmStatusReporter::report_running() {
  return report(handle_, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
}

std::optional<std::string> ScmStatusReporter::report_stopped() { return report(handle_, SERVICE_STOPPED, 0); }

std::unique_ptr<StatusReporter> WinServiceHost::register_control_handler(std::unique_ptr<ControlHandlerContext> context,
                                                                         std::string& error) {
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(widen(kServiceName).c_str(), control_handler, context.get());
  if (!handle) {
    error = "IO error in winapi call";
    return nullptr;  // the context is released here
  }
  context_ = std::move(context);
  return std::make_unique<ScmStatusReporter>(handle);
}

}  // namespace qvh::win
