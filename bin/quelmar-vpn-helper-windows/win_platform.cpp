/*
 * Implements the Windows side of the helper's platform interfaces. It provides a loopback TCP
 * listener and connections over Winsock, and starts the configured program suspended inside a
 * kill-on-close job that inherits only its standard handles. It identifies a connection's client
 * from the kernel's TCP tables and the owning process's token, then opens the client's files with
 * the client's own rights through an impersonation token. WinConnectFiles must be prepared before
 * write_copy, which refuses until it holds the folder handle, and each copy it hands out deletes
 * itself through that same handle. Service manager controls reach the core through
 * control_handler, with the context that WinServiceHost registered.
 */
#include "win_platform.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "windows_path.hpp"

namespace qvh::win {

namespace {

// Both helpers read the thread's last error when they are called, so they must run before any
// other API call that could overwrite it.
std::string wsa_error() { return os_error_text(static_cast<DWORD>(WSAGetLastError())); }
std::string last_error() { return os_error_text(GetLastError()); }

// Winsock is started once per process, on the first listen, however many threads get here; a
// failure of WSAStartup shows up only as the error of the socket call that follows.
void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Each socket is created overlapped-capable and, where the system allows, not inheritable from
// birth, so a child started at the same moment on another thread cannot pick it up; the retry
// covers systems that reject the flag with WSAEPROTOTYPE or WSAEINVAL.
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
  // FIONBIO with 1 turns non-blocking mode on and 0 turns it off; the mode stays on the socket
  // until it is switched again.
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(s, FIONBIO, &mode) != 0) return wsa_error();
  return std::nullopt;
}

// select() on one socket for reading or writing: 1 ready, 0 timed out, SOCKET_ERROR.
int wait_ready(SOCKET s, bool for_writing, std::chrono::milliseconds limit) {
  // The set holds only this socket, so a result of 1 means exactly this socket is ready; Winsock
  // ignores select's first argument, hence the 0.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  // Splits the limit into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  return for_writing ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
}

// Owns a connected socket and closes it on destruction; reads wait with select before recv, and
// the first send switches the socket to non-blocking for good.
class WinConnection : public Connection {
 public:
  explicit WinConnection(SOCKET s) : s_(s) {}
  ~WinConnection() override { closesocket(s_); }

  // An accepted socket carries the listener's non-blocking mode, so this clears it before the
  // connection is used with plain waits.
  std::optional<std::string> set_blocking() override {
    return set_nonblocking_mode(s_, false);
  }

  // Duplicates the socket inside this same process through WSADuplicateSocketW, giving a second
  // SOCKET for the same connection that its own WinConnection closes independently.
  std::unique_ptr<Connection> duplicate(std::string& error) override {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(s_, GetCurrentProcessId(), &info) != 0) {
      error = wsa_error();
      return nullptr;
    }
    // FROM_PROTOCOL_INFO takes family, type and protocol from the duplicate's info; going through
    // new_socket keeps the copy out of children as well.
    SOCKET copy = new_socket(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info);
    if (copy == INVALID_SOCKET) {
      error = wsa_error();
      return nullptr;
    }
    return std::make_unique<WinConnection>(copy);
  }

  IoResult receive(char* buffer, std::size_t size, std::chrono::milliseconds idle_limit) override {
    IoResult r;
    // Waits at most idle_limit for data; a timeout returns timed_out with zero bytes and recv is
    // never called.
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
    // recv takes an int length, so requests above 0x7fffffff bytes are capped there and the caller
    // gets a short read; a result of 0 bytes means the peer has closed its sending side.
    const int n = recv(s_, buffer, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    if (n == SOCKET_ERROR) {
      r.ok = false;
      r.error = wsa_error();
      return r;
    }
    r.bytes = static_cast<std::size_t>(n);
    return r;
  }

  // Closes only the sending direction, so the client sees the end of the reply while this side can
  // still read.
  void shutdown_send() override { ::shutdown(s_, SD_SEND); }

  // The account is known only from the token, at the end: the core charges it then.
  ClientLookup identify_client(const AdmitClient& /*admit*/) override { return identify_peer(s_); }

  IoResult send(const char* data, std::size_t size, std::chrono::milliseconds limit) override {
    IoResult r;
    // A blocking send waits until the client has made room for all of it,
    // however long that takes: the reply is sent without waiting, in what fits.
    if (!nonblocking_) {
      // The switch happens once and is remembered in nonblocking_; the socket stays non-blocking
      // for every later receive and send.
      if (auto error = set_nonblocking_mode(s_, true)) {
        r.ok = false;
        r.error = *error;
        return r;
      }
      nonblocking_ = true;
    }
    // One deadline covers every wait, so retries after WSAEWOULDBLOCK or an empty wait cannot
    // stretch the call beyond limit.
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
      // A wait that ended without readiness goes round again; the deadline check at the top then
      // decides whether any time is left.
      if (ready == 0) continue;
      // Sends only what the socket accepts right now, capped to int range; the count may be less
      // than size, and the caller must send the rest.
      const int n = ::send(s_, data, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
      if (n == SOCKET_ERROR) {
        // The socket looked writable but had no room after all: wait again within the same
        // deadline.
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
  // Set once the first send has switched the socket to non-blocking, so later sends skip the
  // ioctl.
  bool nonblocking_ = false;
};

// Owns the listening socket and closes it on destruction; each accepted socket is handed to a
// WinConnection that owns it from then on.
class WinListener : public Listener {
 public:
  explicit WinListener(SOCKET s) : s_(s) {}
  ~WinListener() override { closesocket(s_); }

  // In non-blocking mode accept returns WouldBlock instead of waiting when no client is queued.
  std::optional<std::string> set_nonblocking() override {
    return set_nonblocking_mode(s_, true);
  }

  AcceptResult accept() override {
    AcceptResult r;
    // No peer address is asked for here; identify_peer reads both ends later with getsockname and
    // getpeername.
    SOCKET s = ::accept(s_, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      // WSAEWOULDBLOCK means the queue was empty; every other error becomes Failed, without its
      // text.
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

// The process's end seen through a handle of its own.
class HandleExitWatch : public ExitWatch {
 public:
  // Takes ownership of the handle it is given and closes it on destruction, so it must be a handle
  // of its own, not one shared with a WinChild.
  explicit HandleExitWatch(HANDLE process) : process_(process) {}
  ~HandleExitWatch() override { CloseHandle(process_); }
  // Blocks the calling thread until the process ends, with no time limit.
  void wait() override { WaitForSingleObject(process_, INFINITE); }

 private:
  HANDLE process_;
};

// Owns the process and main-thread handles returned by CreateProcessW and closes both when
// destroyed.
class WinChild : public ChildProcess {
 public:
  WinChild(HANDLE process, HANDLE thread) : process_(process), thread_(thread) {}
  ~WinChild() override {
    CloseHandle(process_);
    CloseHandle(thread_);
  }
  std::uint32_t pid() const override { return GetProcessId(process_); }
  // The watch gets a duplicate carrying only SYNCHRONIZE, so it can outlive this WinChild and be
  // waited on from another thread; nullptr when the duplication fails.
  std::unique_ptr<ExitWatch> watch_exit() override {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process_, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) {
      return nullptr;
    }
    return std::make_unique<HandleExitWatch>(copy);
  }
  // A zero-length wait tells running from ended without blocking; Exited is reported only once the
  // exit code can also be read, though the code itself is not kept.
  Probe probe() override {
    const DWORD w = WaitForSingleObject(process_, 0);
    if (w == WAIT_TIMEOUT) return Probe::Running;
    if (w != WAIT_OBJECT_0) return Probe::Failed;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return Probe::Failed;
    return Probe::Exited;
  }
  // Ends this process alone, with exit code 1; processes it started are not touched by this call.
  void terminate() override { TerminateProcess(process_, 1); }
  void wait() override { WaitForSingleObject(process_, INFINITE); }

 private:
  HANDLE process_;
  HANDLE thread_;
};

// Closes a handle on scope exit; both null and INVALID_HANDLE_VALUE count as no handle, since
// Windows calls use either one to signal failure, and copying is disabled so each handle is closed
// once.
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

// The NUL device opened inheritable, so it can serve as a child's standard handle; the caller owns
// the result, which is INVALID_HANDLE_VALUE on failure.
HANDLE open_null_device() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                     0, nullptr);
}

// GetSystemDirectoryW returns the needed size when the buffer is too small and 0 on failure;
// either case falls back to the fixed default path.
std::wstring system_directory() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

// Same fallback rule as system_directory, for the Windows directory.
std::wstring windows_directory() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows");
}

// True only for an existing path that is not a folder; a missing path or unreadable attributes
// give false.
bool is_file(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// `file` in `dir`, with a separator between them unless `dir` ends in one.
std::wstring join_path(std::wstring dir, const std::wstring& file) {
  // For dir C:\Tools and file a.exe this gives C:\Tools\a.exe, and a dir already ending in a slash
  // gets none added; an empty dir gives \a.exe.
  if (dir.empty() || (dir.back() != L'\\' && dir.back() != L'/')) dir += L'\\';
  return dir + file;
}

// A bare program name is looked up in PATH, then in the system and Windows
// directories, never in the current directory; ".exe" is added when the
// name has no extension.
std::optional<std::wstring> find_program(const std::wstring& name, const std::wstring& system_directory) {
  // Any dot counts as an extension: vpn.client stays as it is, while openvpn becomes openvpn.exe.
  const std::wstring file = name.find(L'.') == std::wstring::npos ? name + L".exe" : name;
  std::vector<std::wstring> dirs;
  // The first call, with no buffer, returns the size including the terminator; the second returns
  // the length without it, which the resize keeps.
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n > 0) {
    std::wstring path(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(got);
    std::size_t start = 0;
    // The loop runs while start <= size, so a trailing or lone empty entry is visited too; the
    // absolute-path test below then drops it.
    while (start <= path.size()) {
      std::size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::wstring dir = path.substr(start, end - start);
      // Quotes around a whole entry are removed, so a quoted folder with spaces in its name is
      // still searched.
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
      // Relative entries would name the current directory again.
      if (dir.size() >= 2 && (dir[1] == L':' || (dir[0] == L'\\' && dir[1] == L'\\'))) dirs.push_back(dir);
      start = end + 1;
    }
  }
  // The system and Windows directories come after every PATH entry, so a PATH folder holding a
  // file of the same name is found first.
  dirs.push_back(system_directory);
  dirs.push_back(windows_directory());
  // The first existing file wins; when none exists the result is nullopt, which start reports as
  // program not found.
  for (const auto& dir : dirs) {
    std::wstring candidate = join_path(dir, file);
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The list of the only handles a child receives.
class InheritList {
 public:
  // Keeps the handles in a member because UpdateProcThreadAttribute stores a pointer to handles_
  // rather than a copy, so the vector must live until the process has been created.
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (attributes_) DeleteProcThreadAttributeList(attributes_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  // Nothing on success, else the error text.
  std::optional<std::string> build() {
    SIZE_T size = 0;
    // This first call only reports the size needed for one attribute and is expected to fail; its
    // result is ignored.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    // attributes_ is set only after initialization succeeds, so the destructor deletes only a list
    // that was really initialized.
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
                    HANDLE err, PROCESS_INFORMATION& pi, std::string& error, DWORD extra_flags = 0) {
  // The command line is widened into a buffer of its own because CreateProcessW may write into the
  // string it is given.
  std::wstring command_line = widen(command_line_utf8);
  std::vector<HANDLE> inherited;
  // One handle often serves as both output and error (start passes the same one for both), and
  // each handle enters the list only once.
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
  // STARTF_USESTDHANDLES makes the child use these three handles instead of the service's own.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list.get();
  // bInheritHandles must be TRUE for the handle list to apply, and the list then narrows
  // inheritance to the standard handles; on success the handles in pi belong to the caller.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | extra_flags, nullptr, nullptr, &si.StartupInfo, &pi)) {
    error = last_error();
    return false;
  }
  return true;
}

}  // namespace

// Converts UTF-8 to UTF-16 in two passes, the first asking for the length and the second filling
// the buffer; empty input returns at once, since a zero length is an error for the API.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The same two-pass conversion as widen, from UTF-16 back to UTF-8.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Asks the system for the message text of a Win32 code; when there is none, the text names the
// code and FormatMessageW's own error, and either way it ends with the code, so code 2 gives
// "<message> (os error 2)".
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
  // On a bind or listen failure the error text is read before closesocket, which could replace it.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0) {
    r.error = wsa_error();
    closesocket(s);
    return r;
  }
  int len = sizeof addr;
  // If getsockname fails, bound_port_ keeps its earlier value and the listener is still returned.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound_port_ = ntohs(addr.sin_port);
  r.listener = std::make_unique<WinListener>(s);
  return r;
}

// Starts a program with NUL as standard input and the given output file, or NUL, as standard
// output and error, suspended; it puts the process in the service's job, then lets it run.
StartResult WinProcessControl::start(const std::string& program, const std::vector<std::string>& args,
                                     const OutputFile* output) {
  StartResult r;
  if (program.empty() || program.back() == '\\' || program.back() == '/') {
    r.error = "program path has no file name";
    return r;
  }
  std::wstring application = widen(program);
  // Only a bare name with no separator or drive colon is searched for; any other path is passed on
  // as given.
  if (program.find_first_of("\\/:") == std::string::npos) {
    auto found = find_program(application, system_directory_);
    if (!found) {
      r.error = "program not found";
      return r;
    }
    application = *found;
  }
  Handle null_in(open_null_device());
  HANDLE out_handle = nullptr;
  if (output) {
    // An inheritable copy for the child; the caller's stays its own.
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(output->native_handle()), GetCurrentProcess(),
                         &out_handle, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      // A failed duplication leaves out_handle null, which the validity check below turns into an
      // error.
      out_handle = nullptr;
    }
  } else {
    out_handle = open_null_device();
  }
  Handle out(out_handle);
  // On every return from here on, the Handle guards close this process's copies of the child's
  // standard handles; the child keeps the copies it inherited.
  if (!null_in.valid() || !out.valid()) {
    r.error = last_error();
    return r;
  }
  // The job is made on first use and shared by every child started afterwards.
  if (auto error = ensure_job()) {
    r.error = *error;
    return r;
  }
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes it.
  if (!create_process(application, windows_command_line(program, args), null_in.get(), out.get(), out.get(), pi,
                      r.error, CREATE_SUSPENDED)) {
    return r;
  }
  // The WinChild owns both handles at once, so every path below closes them.
  auto child = std::make_unique<WinChild>(pi.hProcess, pi.hThread);
  // On failure the suspended child is ended and waited for before returning, so no process is left
  // running outside the job.
  if (!AssignProcessToJobObject(job_, pi.hProcess)) {
    r.error = "cannot put OpenVPN in the service's job: " + last_error();
    TerminateProcess(pi.hProcess, 1);
    child->wait();
    return r;
  }
  // Only now does the child's first thread run, already inside the job.
  ResumeThread(pi.hThread);
  r.child = std::move(child);
  return r;
}

// job_mutex_ makes concurrent starts create a single job, and job_ is set only after the
// kill-on-close limit is in place, so a job without that limit is never handed out.
std::optional<std::string> WinProcessControl::ensure_job() {
  std::lock_guard<std::mutex> l(job_mutex_);
  if (job_) return std::nullopt;
  // Never closed: it closes when the service's process ends, however it
  // ends, and every process in it ends then.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return "cannot make the service's job: " + last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const std::string error = "cannot make the service's job: " + last_error();
    CloseHandle(job);
    return error;
  }
  job_ = job;
  return std::nullopt;
}

// Names taskkill.exe by its full path in the system directory, never by a search, and asks it to
// end the whole tree by force; for pid 42 the arguments are /PID 42 /T /F.
TaskkillCommand taskkill_command(const std::wstring& system_directory, std::uint32_t pid) {
  TaskkillCommand command;
  command.application = join_path(system_directory, L"taskkill.exe");
  command.command_line = windows_command_line(narrow(command.application), {"/PID", std::to_string(pid), "/T", "/F"});
  return command;
}

WinProcessControl::WinProcessControl() : system_directory_(system_directory()) {}

// Runs taskkill and waits for it without a limit; its output and errors go to NUL, and if it
// cannot be started the call returns without reporting anything.
void WinProcessControl::kill_tree(std::uint32_t pid) {
  const TaskkillCommand taskkill = taskkill_command(system_directory_, pid);
  Handle null_out(open_null_device()), null_err(open_null_device());
  // Standard input stays the service's own (usually none).
  HANDLE own_in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE in = nullptr;
  if (own_in && own_in != INVALID_HANDLE_VALUE) {
    // An inheritable duplicate is needed because create_process passes on only the handles it
    // lists for inheritance; if the duplication fails, in stays null and the child gets no
    // standard input.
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

// Reads a text value under HKEY_LOCAL_MACHINE in two calls, the first only for its size in bytes;
// a missing, empty or non-text value gives nullopt.
std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* value) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // One character is added for the terminator: a size of 40 bytes becomes 21 wide characters, and
  // wcsnlen later trims the string to the text itself.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  if (text.empty()) return std::nullopt;
  return text;
}

// An NTSTATUS is mapped to its Win32 code first, so that os_error_text can word it.
std::string nt_error(NTSTATUS status) { return os_error_text(RtlNtStatusToDosError(status)); }

// Opens `name` in the folder `folder` by the folder's handle, never by a
// path looked up again; a final reparse point is opened as itself.
HANDLE open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, std::string& error) {
  // The name is copied into a buffer that UNICODE_STRING can point at; its Length counts bytes,
  // not characters, and no terminator.
  std::wstring buffer = name;
  UNICODE_STRING text;
  text.Buffer = buffer.data();
  text.Length = static_cast<USHORT>(buffer.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  // Passing the folder handle as the root directory makes the name relative to the open folder, so
  // whatever its path later names cannot redirect the open.
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  const NTSTATUS status =
      NtCreateFile(&file, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                   nullptr, 0);
  // Only a negative NTSTATUS is an error; success and informational values both return the handle.
  if (status < 0) {
    error = nt_error(status);
    return nullptr;
  }
  return file;
}

// Opening with FILE_DELETE_ON_CLOSE and then closing at once, when the Handle guard ends, deletes
// the file; any failure, a missing file among them, is ignored.
void delete_in_folder(HANDLE folder, const std::wstring& name) {
  std::string error;
  Handle file(open_in_folder(folder, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                             FILE_DELETE_ON_CLOSE, error));
}

// The name must be longer than prefix and suffix together, so profile-.ovpn alone does not match
// while profile-1-2-3.ovpn and credentials-9.txt do; these are the shapes that write_copy makes.
bool is_copy_name(const std::wstring& name) {
  auto between = [&](const std::wstring& prefix, const std::wstring& suffix) {
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return between(L"profile-", L".ovpn") || between(L"credentials-", L".txt");
}

// Deletes its file through the folder handle when destroyed; the folder handle is borrowed, so the
// folder must stay open while any copy lives.
class WinProfileCopy : public ProfileCopy {
 public:
  WinProfileCopy(HANDLE folder, std::wstring name, std::string path)
      : folder_(folder), name_(std::move(name)), path_(std::move(path)) {}
  ~WinProfileCopy() override { delete_in_folder(folder_, name_); }
  const std::string& path() const override { return path_; }

 private:
  HANDLE folder_;
  std::wstring name_;
  std::string path_;
};

// Owned by the Administrators, full control for SYSTEM and the
// Administrators only, nothing inherited from the folder above.
constexpr const wchar_t* kFolderSecurity = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Whether the handle's attributes, or those of the name it was opened by,
// tell of a reparse point. The handle's are the ones that count (it was
// opened without following one); the name's are looked at too, for systems
// whose handles follow links made outside them.
bool is_reparse_point(DWORD handle_attributes, const std::wstring& path) {
  if (handle_attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  const DWORD by_name = GetFileAttributesW(path.c_str());
  return by_name != INVALID_FILE_ATTRIBUTES && (by_name & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Whether `sid` is the account the service runs as (LocalSystem, as a
// service is installed).
bool is_own_user(PSID sid) {
  // A TOKEN_USER holding its SID has to fit in the 256 bytes here; if it does not, the call fails
  // and the answer is false.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  Handle own(token);
  char buffer[256];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid) != FALSE;
}

// Why the folder open on `folder` is not the service's own, or nothing.
std::optional<std::string> folder_refusal(HANDLE folder, const std::wstring& path) {
  // The reparse test comes before the ownership test, so a link is refused whatever owns it.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder, &info)) return last_error();
  if (is_reparse_point(info.dwFileAttributes, path)) return std::string("is a reparse point");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::string("is not a folder");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return os_error_text(rc);
  // The owner passes if it is SYSTEM, the Administrators group, or the account the service itself
  // runs as.
  const bool trusted = owner && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                 IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || is_own_user(owner));
  // The owner SID points into the descriptor, so it is tested before the descriptor is freed.
  LocalFree(descriptor);
  if (!trusted) return std::string("is owned by neither SYSTEM nor the Administrators");
  return std::nullopt;
}

// Opens the folder itself, not what a reparse point there leads to; while
// the service holds it, nobody can move or delete it.
HANDLE open_folder(const std::wstring& folder) {
  // Shares reading and writing but not deletion, which keeps the folder from being renamed or
  // deleted while the handle is open; WRITE_DAC and WRITE_OWNER let prepare reset its ACL through
  // this same handle, and FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder at all.
  return CreateFileW(folder.c_str(),
                     READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_LIST_DIRECTORY | FILE_ADD_FILE |
                         FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Acts with a client's token on this thread for its scope.
class Impersonation {
 public:
  // ok_ records whether impersonation took effect; only then does the destructor revert, and
  // callers must not open files when ok() is false.
  explicit Impersonation(HANDLE token) : ok_(ImpersonateLoggedOnUser(token) != FALSE) {}
  ~Impersonation() {
    if (ok_) RevertToSelf();
  }
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

constexpr const char* kNoClientRights = "cannot act with the client's rights";

// Why the file open on `file` may not be used, or nothing (`error` set when
// that cannot be told).
std::optional<std::string> handle_refusal(HANDLE file, const std::wstring& path, std::string& error) {
  // Pipes, consoles and character devices are refused before anything else is read from the
  // handle.
  if (GetFileType(file) != FILE_TYPE_DISK) return std::string("not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  // When the information cannot be read, no refusal is given but error is set, and callers treat
  // the open as failed.
  if (!GetFileInformationByHandle(file, &info)) {
    error = last_error();
    return std::nullopt;
  }
  if (is_reparse_point(info.dwFileAttributes, path)) return std::string("a reparse point");
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return std::string("not a regular file");
  }
  // Another name of a file the client may not change is no file of its own.
  if (info.nNumberOfLinks > 1) return std::string("a file with more than one name");
  return std::nullopt;
}

// A final reparse point is opened as itself; a named pipe put in the way
// learns no more of the client than its identity.
constexpr DWORD kClientOpenFlags =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// Owns the handle of the file written to; native_handle lets start duplicate it as the child's
// standard output and error.
class WinOutputFile : public OutputFile {
 public:
  explicit WinOutputFile(HANDLE file) : file_(file) {}
  ~WinOutputFile() override { CloseHandle(file_); }
  std::uintptr_t native_handle() const override { return reinterpret_cast<std::uintptr_t>(file_); }

 private:
  HANDLE file_;
};

// Holds the client's impersonation token and its SID text as key; every file it touches is opened
// while impersonating, so the client's own access rights decide what it can read or write.
class WinClient : public Client {
 public:
  WinClient(HANDLE token, std::string key, FileOpener open_file)
      : token_(token), key_(std::move(key)), open_file_(open_file) {}
  ~WinClient() override { CloseHandle(token_); }
  const std::string& key() const override { return key_; }

  // Opens the file for reading as the client, stops if handle_refusal rejects it, and then reads
  // at most limit bytes through read_up_to, in chunks of up to 1 MiB.
  FileRead read(const std::string& path, std::size_t limit) override {
    FileRead r;
    const HANDLE opened = open_as_client(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         OPEN_EXISTING, r.refusal, r.error);
    // Without a handle there is nothing to close; otherwise the guard closes it on every return
    // below, the refusal included.
    if (opened == INVALID_HANDLE_VALUE) return r;
    Handle file(opened);
    if (!r.refusal.empty() || !r.error.empty()) return r;
    auto read_some = [&](char* buffer, std::size_t size) -> long long {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
      return ReadFile(file.get(), buffer, want, &n, nullptr) ? static_cast<long long>(n) : -1;
    };
    if (!read_up_to(limit, read_some, r)) r.error = last_error();
    return r;
  }

  OutputOpen open_output(const std::string& path) override {
    OutputOpen r;
    // Not truncated on opening: a file that is refused stays as it was.
    const HANDLE opened =
        open_as_client(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, r.refusal, r.error);
    if (opened == INVALID_HANDLE_VALUE) return r;
    // Owning the handle from this point closes it on the refusal and error returns as well.
    auto file = std::make_unique<WinOutputFile>(opened);
    if (!r.refusal.empty() || !r.error.empty()) return r;
    LARGE_INTEGER start{};
    // The file is cut only after its handle has passed handle_refusal: the pointer moves to the
    // start and the end is set there.
    if (!SetFilePointerEx(opened, start, nullptr, FILE_BEGIN) || !SetEndOfFile(opened)) {
      r.error = last_error();
      return r;
    }
    r.file = std::move(file);
    return r;
  }

 private:
  // Opens `path` while impersonating the client and judges the handle:
  // INVALID_HANDLE_VALUE, or a handle the caller owns, with `refusal` or
  // `error` set when it may not be used.
  HANDLE open_as_client(const std::string& path, DWORD access, DWORD share, DWORD disposition, std::string& refusal,
                        std::string& error) const {
    // Impersonation covers the open and the checks on the handle, and it ends when this function
    // returns; the caller's later reads and writes go through the handle alone.
    Impersonation as_client(token_);
    if (!as_client.ok()) {
      error = kNoClientRights;
      return INVALID_HANDLE_VALUE;
    }
    const std::wstring wide = widen(path);
    // open_file_ is called with CreateFileW's arguments; client_of_process_handle passes
    // CreateFileW itself by default.
    const HANDLE opened = open_file_(wide.c_str(), access, share, nullptr, disposition, kClientOpenFlags, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      error = last_error();
      return opened;
    }
    // A refused handle is still returned open, so the caller closes it through its own guard.
    if (auto why = handle_refusal(opened, wide, error)) refusal = *why;
    return opened;
  }

  HANDLE token_;  // an impersonation token of the client's process
  std::string key_;
  FileOpener open_file_;
};

}  // namespace

namespace {

// The connection rows of one address family's table, with their makers and times.
bool read_connection_table(ULONG family, std::vector<identity::ConnectionRow>& rows, std::string& error) {
  // Starts with 64 KiB and grows to the size the call asks for, over up to five tries, since
  // connections can appear between one call and the next.
  std::vector<char> buffer(64 * 1024);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    // TCP_TABLE_OWNER_MODULE_CONNECTIONS lists only connected sockets, with their owning process
    // and creation time; FALSE asks for the rows unsorted.
    const DWORD rc =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_MODULE_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(identity::table_buffer_size(size));
      continue;
    }
    if (rc != NO_ERROR) {
      error = os_error_text(rc);
      return false;
    }
    // Ports sit in network byte order in the low 16 bits, so a stored 0x5000 becomes port 80.
    auto port = [](DWORD p) { return ntohs(static_cast<u_short>(p & 0xFFFF)); };
    if (family == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(buffer.data());
      for (DWORD k = 0; k < table->dwNumEntries; ++k) {
        const MIB_TCPROW_OWNER_MODULE& row = table->table[k];
        // Addresses stay in network byte order, the form end_of gives, so table rows and socket
        // addresses compare directly.
        rows.push_back({{row.dwLocalAddr, port(row.dwLocalPort)},
                        {row.dwRemoteAddr, port(row.dwRemotePort)},
                        row.dwOwningPid,
                        0,
                        static_cast<std::uint64_t>(row.liCreateTimestamp.QuadPart)});
      }
      return true;
    }
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_MODULE*>(buffer.data());
    for (DWORD k = 0; k < table->dwNumEntries; ++k) {
      const MIB_TCP6ROW_OWNER_MODULE& row = table->table[k];
      std::array<std::uint8_t, 16> local{}, remote{};
      std::copy(std::begin(row.ucLocalAddr), std::end(row.ucLocalAddr), local.begin());
      std::copy(std::begin(row.ucRemoteAddr), std::end(row.ucRemoteAddr), remote.begin());
      const auto local_end = identity::mapped_ipv4(local, port(row.dwLocalPort));
      const auto remote_end = identity::mapped_ipv4(remote, port(row.dwRemotePort));
      // Rows whose ends mapped_ipv4 cannot turn into IPv4 ends are skipped, since they cannot
      // match the IPv4 connection being looked up.
      if (!local_end || !remote_end) continue;
      rows.push_back({*local_end, *remote_end, row.dwOwningPid, 0,
                      static_cast<std::uint64_t>(row.liCreateTimestamp.QuadPart)});
    }
    return true;
  }
  // The table outgrew the buffer five times in a row.
  error = "the connection table keeps growing";
  return false;
}

// Keeps the address in network byte order and turns the port into host order, the same form the
// table rows use.
identity::Ipv4End end_of(const sockaddr_in& address) { return {address.sin_addr.s_addr, ntohs(address.sin_port)}; }

// When the process began, in file-time units; 0 when that cannot be read.
std::uint64_t process_start(HANDLE process) {
  // Joins the two halves of the FILETIME into one 64-bit count, the form made_by compares with the
  // row's creation time.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Whether the connection tables carry creation times. Windows' do; wine's
// leave them 0, and wine is told apart by the export its ntdll alone has.
identity::CreationTimes connection_tables_times() {
  // GetProcAddress succeeds only for an ntdll that exports that name, which selects the case where
  // the tables keep no times.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  return wine ? identity::CreationTimes::NotKept : identity::CreationTimes::Kept;
}

}  // namespace

// Both families are read before searching, because a client may hold an IPv6 socket whose ends are
// IPv4-mapped; failing to read either table fails the whole lookup.
std::optional<identity::ConnectionRow> tcp_connection_owner(const sockaddr_in& local, const sockaddr_in& remote,
                                                            std::string& error) {
  std::vector<identity::ConnectionRow> rows;
  if (!read_connection_table(AF_INET, rows, error) || !read_connection_table(AF_INET6, rows, error)) {
    return std::nullopt;
  }
  const auto row = identity::client_end(rows, end_of(remote), end_of(local));
  if (!row) error = "no process owns the connection's other end";
  return row;
}

namespace {

// Turns a process handle into a WinClient: the primary token is duplicated as an impersonation
// token, and the SID text of the token's user becomes the client's key.
ClientLookup client_of_process_handle(HANDLE process, FileOpener open_file = CreateFileW) {
  ClientLookup r;
  HANDLE primary = nullptr;
  // A null process handle from a failed OpenProcess also ends here, reporting the last error.
  if (!process || !OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, &primary)) {
    r.error = "cannot read the client's identity: " + last_error();
    return r;
  }
  Handle primary_token(primary);
  HANDLE impersonation = nullptr;
  // The SecurityImpersonation level lets the service open files as the client, beyond only reading
  // its identity.
  if (!DuplicateTokenEx(primary, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation, TokenImpersonation,
                        &impersonation)) {
    r.error = "cannot read the client's identity: " + last_error();
    return r;
  }
  DWORD size = 0;
  // This call, with no buffer, only reports the size; it fails by design and its result is not
  // checked.
  GetTokenInformation(impersonation, TokenUser, nullptr, 0, &size);
  // At least one byte, so data() is a valid pointer even if the size query gave 0; the second call
  // then fails and is reported.
  std::vector<char> user(size ? size : 1);
  LPWSTR sid_text = nullptr;
  if (!GetTokenInformation(impersonation, TokenUser, user.data(), size, &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text)) {
    r.error = "cannot read the client's identity: " + last_error();
    // Until the WinClient exists the token is closed here by hand; once it exists, the WinClient
    // closes it.
    CloseHandle(impersonation);
    return r;
  }
  const std::string key = narrow(sid_text);
  LocalFree(sid_text);
  // The client owns the token from here on.
  r.client = std::make_unique<WinClient>(impersonation, key, open_file);
  return r;
}

}  // namespace

// Opens the process with the least access that still allows reading its token; a failed open
// passes a null handle on, which client_of_process_handle reports.
ClientLookup client_of_process(std::uint32_t pid, FileOpener open_file) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return client_of_process_handle(process.get(), open_file);
}

// Finds the process that owns the other end of this loopback connection and checks that it made
// the socket before reading its token, in this order: both socket ends, the owner row, the process
// by id, the creation-time test, then the table once more.
ClientLookup identify_peer(SOCKET s) {
  ClientLookup r;
  sockaddr_in ours{}, peer{};
  int ours_len = sizeof ours, peer_len = sizeof peer;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    r.error = wsa_error();
    return r;
  }
  // The client's own end: its local side is our peer, its remote side is us.
  std::string error;
  const auto row = tcp_connection_owner(peer, ours, error);
  // A row whose owner is 0 names no process to check and is refused like a missing row.
  if (!row || row->owner == 0) {
    r.error = row ? "no process owns the connection's other end" : error;
    return r;
  }
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(row->owner)));
  if (!process.valid()) {
    // ERROR_INVALID_PARAMETER from OpenProcess means no process has that id any more, so the maker
    // is reported as gone.
    r.error = GetLastError() == ERROR_INVALID_PARAMETER ? std::string(identity::kMakerGone)
                                                        : "cannot read the client's identity: " + last_error();
    return r;
  }
  // Process ids are reused, so made_by must find the row's creation time and the process's start
  // time consistent with this process having made the socket; on systems whose tables keep no
  // times it is told so.
  if (!identity::made_by(row->created, process_start(process.get()), connection_tables_times())) {
    r.error = identity::kMakerGone;
    return r;
  }
  // While the handle is open the id cannot pass to another process: read
  // again, the table must still name it.
  const auto again = tcp_connection_owner(peer, ours, error);
  // The second read must name the same owner with the same creation time; any change between the
  // reads, including a vanished row, refuses the client.
  if (!again || again->owner != row->owner || again->created != row->created) {
    r.error = "the connection's owner could not be held while it was looked up";
    return r;
  }
  // Client files are then opened with CreateFileW, the default opener.
  return client_of_process_handle(process.get());
}

// The service's own Parameters value wins, and the installed program's exe_path is read only when
// that one is missing or empty; with neither, the result is nullopt.
std::optional<std::string> configured_openvpn_program() {
  auto path = registry_text(L"SYSTEM\\CurrentControlSet\\Services\\QuelmarVpnHelper\\Parameters", L"OpenVpnPath");
  if (!path) path = registry_text(L"SOFTWARE\\OpenVPN", L"exe_path");
  if (!path) return std::nullopt;
  return narrow(*path);
}

// Takes the ProgramData folder and adds the service's own folder name; if the known folder cannot
// be found, folder_ stays empty and prepare refuses.
WinConnectFiles::WinConnectFiles() {
  PWSTR data = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data) == S_OK) {
    folder_ = join_path(data, L"QuelmarVpnHelper");
  }
  // CoTaskMemFree runs on every path, since the buffer must be freed whether or not the lookup
  // succeeded, and it accepts null.
  CoTaskMemFree(data);
}

WinConnectFiles::~WinConnectFiles() {
  if (folder_handle_) CloseHandle(folder_handle_);
}

// Only the form of the path is judged here; what it names is judged when the client opens it.
std::optional<std::string> WinConnectFiles::refusal(FileUse /*use*/, const std::string& path) {
  return windows_path_form_refusal(path);
}

std::optional<std::string> WinConnectFiles::prepare() {
  if (folder_.empty()) return std::string("the program data folder is unknown");
  // The folder is made, checked and secured only once; later calls only clear old copies.
  if (!folder_handle_) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSecurity, SDDL_REVISION_1, &descriptor, nullptr)) {
      return last_error();
    }
    std::optional<std::string> error;
    // A folder someone else made first is moved aside once, and made anew.
    for (int attempt = 0; attempt < 2 && !folder_handle_ && !error; ++attempt) {
      SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
      // A new folder gets kFolderSecurity when it is made; an existing one passes on through
      // ERROR_ALREADY_EXISTS to the checks below.
      if (!CreateDirectoryW(folder_.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error = "the service's folder " + narrow(folder_) + " cannot be made: " + last_error();
        break;
      }
      HANDLE folder = open_folder(folder_);
      if (folder == INVALID_HANDLE_VALUE) {
        error = "the service's folder " + narrow(folder_) + " cannot be opened: " + last_error();
        break;
      }
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(folder, &info) && is_reparse_point(info.dwFileAttributes, folder_)) {
        // Not moved: on some systems a move of the name moves what it leads to.
        CloseHandle(folder);
        error = "the service's folder " + narrow(folder_) + " is a reparse point";
        break;
      }
      if (auto why = folder_refusal(folder, folder_)) {
        CloseHandle(folder);
        // A millisecond tick in the new name keeps repeated moves apart, as in folder_ followed by
        // .untrusted-123456.
        const std::wstring aside = folder_ + L".untrusted-" + std::to_wstring(GetTickCount64());
        // Moves the name itself: a reparse point is moved, not what it leads to.
        if (attempt == 1 || !MoveFileExW(folder_.c_str(), aside.c_str(), 0)) {
          // On the second attempt no move is tried: the folder just made or found is still not
          // trusted.
          error = "the service's folder " + narrow(folder_) + " " + *why + " and cannot be moved aside";
        }
        // This attempt ends here: with error set the loop stops, otherwise the second attempt
        // makes the folder anew.
        continue;
      }
      // Made before us, by SYSTEM or the Administrators: it gets the access it would have had.
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      // The DACL from kFolderSecurity is applied as protected, so nothing is inherited from the
      // folder above; the owner is left as it is.
      GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
      const DWORD rc = SetSecurityInfo(folder, SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
      if (rc != ERROR_SUCCESS) {
        CloseHandle(folder);
        error = "the service's folder " + narrow(folder_) + " cannot be closed to others: " + os_error_text(rc);
        break;
      }
      // Holding this handle keeps the folder from being moved or deleted until this object is
      // destroyed.
      folder_handle_ = folder;
    }
    LocalFree(descriptor);
    if (error) return error;
  }
  // Copies left by an earlier run are removed on every prepare, whether the folder is new or old.
  remove_copies();
  return std::nullopt;
}

// Lists the folder through its open handle, not by path, and deletes only plain files whose names
// pass is_copy_name; deletion starts after the whole listing has been read.
void WinConnectFiles::remove_copies() {
  if (!folder_handle_) return;
  std::vector<std::wstring> names;
  // alignas(8) because the entries are read in place as FILE_ID_BOTH_DIR_INFO structures.
  alignas(8) char buffer[64 * 1024];
  // The Restart class starts the listing from the top on the first call; later calls continue it,
  // until one fails because no entries are left.
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(folder_handle_, kind, buffer, sizeof buffer)) {
    kind = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      // FileNameLength counts bytes and the name has no terminator, so 36 bytes make 18
      // characters.
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (!(entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && is_copy_name(name)) names.push_back(name);
      // A NextEntryOffset of 0 marks the last entry in this buffer.
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  for (const auto& name : names) delete_in_folder(folder_handle_, name);
}

CopyResult WinConnectFiles::write_copy(FileUse use, std::string_view bytes) {
  // Shared by all threads; together with the process id and tick count it keeps names apart even
  // for two copies in the same millisecond, as in profile-1234-567890-0.ovpn.
  static std::atomic<unsigned long> counter{0};
  CopyResult r;
  if (!folder_handle_) {
    r.error = "the service's folder is not ready";
    return r;
  }
  const bool profile = use == FileUse::Profile;
  const std::wstring name = (profile ? L"profile-" : L"credentials-") + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter.fetch_add(1)) +
                            (profile ? L".ovpn" : L".txt");
  // FILE_CREATE fails if the name already exists, so an existing file is never written into; while
  // writing, only reading is shared.
  Handle file(open_in_folder(folder_handle_, name, GENERIC_WRITE, FILE_SHARE_READ, FILE_CREATE, 0, r.error));
  if (!file.valid()) return r;
  // The path handed out is the folder's path joined with the name, for the started program to
  // open; the copy itself is deleted through the folder handle.
  auto copy = std::make_unique<WinProfileCopy>(folder_handle_, name, narrow(join_path(folder_, name)));
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    // Writes in pieces of at most 1 MiB, since WriteFile takes a DWORD count; a write of 0 bytes
    // counts as failure so the loop cannot spin.
    if (!WriteFile(file.get(), bytes.data(), want, &written, nullptr) || written == 0) {
      r.error = last_error();
      return r;
    }
    bytes.remove_prefix(written);
  }
  r.copy = std::move(copy);
  return r;
}

void WinSleeper::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Writes straight to the process's standard error handle and drops the line when there is none;
// partial writes continue until every byte is out or a write fails.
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
// Reports an own-process service with exit code NO_ERROR and no wait hint; the error text does not
// carry the system's code.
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

// context is the ControlHandlerContext given to RegisterServiceCtrlHandlerExW; the host keeps it
// in context_, and the host lives until the process ends.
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
  // While running, only stop and shutdown controls are accepted.
  return report(handle_, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
}

// Once stopped, no controls are accepted.
std::optional<std::string> ScmStatusReporter::report_stopped() { return report(handle_, SERVICE_STOPPED, 0); }

// The handler gets the raw context pointer; the unique_ptr moves into context_ only after
// registration succeeds.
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
