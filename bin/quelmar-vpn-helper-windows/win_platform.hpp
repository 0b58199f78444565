#pragma once

// The Windows layer of the helper: Winsock, the process API and the service
// control manager behind the core's interfaces.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_identity.hpp"
#include "interfaces.hpp"
#include "service.hpp"

namespace qvh::win {

// "<system message without trailing white space> (os error <code>)".
std::string os_error_text(DWORD code);
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

class WinNetwork : public Network {
 public:
  explicit WinNetwork(std::uint16_t port = kListenPort) : port_(port) {}
  ListenResult listen(int backlog) override;
  std::uint16_t bound_port() const { return bound_port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::uint16_t bound_port_ = 0;
};

// The tree kill's program and command line: taskkill from the system
// directory by its full path, so no search (and no current directory) is
// involved in choosing what the service runs.
struct TaskkillCommand {
  std::wstring application;
  std::string command_line;  // UTF-8
};
TaskkillCommand taskkill_command(const std::wstring& system_directory, std::uint32_t pid);

class WinProcessControl : public ProcessControl {
 public:
  // taskkill, and a bare program name not found in PATH, are taken from
  // the system's own directory, read once here.
  WinProcessControl();
  // Tests only: `system_directory` stands in for the system's own.
  explicit WinProcessControl(std::wstring system_directory) : system_directory_(std::move(system_directory)) {}
  // OpenVPN runs in a job that ends with the service's process: a service
  // that crashes leaves no OpenVPN running untracked.
  StartResult start(const std::string& program, const std::vector<std::string>& args,
                    const OutputFile* output = nullptr) override;
  // taskkill /PID <pid> /T /F, waited for.
  void kill_tree(std::uint32_t pid) override;
  // Tests only: the job, once a start has made it.
  HANDLE job() const { return job_; }

 private:
  std::optional<std::string> ensure_job();
  std::wstring system_directory_;
  std::mutex job_mutex_;
  HANDLE job_ = nullptr;
};

// The row of the TCP connection whose local end is `local` and remote end
// `remote`, from the system's connection tables, IPv4 and IPv6 (a
// dual-stack socket's IPv4 connection is listed there): the process that
// made it (0 when the table names none) and when it was made.
std::optional<identity::ConnectionRow> tcp_connection_owner(const sockaddr_in& local, const sockaddr_in& remote,
                                                            std::string& error);
// How the client's files are opened: CreateFileW, called on the thread while
// it acts with the client's token. A test passes one that looks at the
// thread's token before it opens.
using FileOpener = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
// The client behind process `pid`: an impersonation token of its own
// token, and its user's SID as the key.
ClientLookup client_of_process(std::uint32_t pid, FileOpener open_file = CreateFileW);
// The client at the other end of the accepted connection `s` (see
// client_identity.hpp): the process that made the client's end, when it had
// started by the time the connection was made, held open while the table is
// read again.
ClientLookup identify_peer(SOCKET s);

// The OpenVPN program the administrator configured: the service's
// Parameters value OpenVpnPath, else OpenVPN's own exe_path, both under
// HKEY_LOCAL_MACHINE; nothing when neither is set.
std::optional<std::string> configured_openvpn_program();

// The service's side of a connect's files. Copies are made and deleted
// through a handle of the service's folder, which is made at service start
// and used only when SYSTEM or the Administrators own it.
class WinConnectFiles : public ConnectFiles {
 public:
  // The service's folder under the machine's program data folder.
  WinConnectFiles();
  // Tests only: `folder` stands in for the service's own.
  explicit WinConnectFiles(std::wstring folder) : folder_(std::move(folder)) {}
  ~WinConnectFiles() override;
  WinConnectFiles(const WinConnectFiles&) = delete;
  WinConnectFiles& operator=(const WinConnectFiles&) = delete;
  std::optional<std::string> refusal(FileUse use, const std::string& path) override;
  CopyResult write_copy(FileUse use, std::string_view bytes) override;
  // Makes the folder with its protected access list, or takes an existing
  // one that SYSTEM, the Administrators or the service's own account own;
  // one that anybody else owns is moved aside first, and a reparse point in
  // its place is refused (connects are refused then). Then removes the
  // copies left in it.
  std::optional<std::string> prepare() override;
  void remove_copies();

 private:
  std::wstring folder_;
  HANDLE folder_handle_ = nullptr;  // set once by prepare()
};

class WinSleeper : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override;
};

class StderrDiagnostics : public Diagnostics {
 public:
  void write_line(std::string_view line) override;
};

class ScmStatusReporter : public StatusReporter {
 public:
  explicit ScmStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  std::optional<std::string> report_running() override;
  std::optional<std::string> report_stopped() override;

 private:
  SERVICE_STATUS_HANDLE handle_;
};

class WinServiceHost : public ServiceHost {
 public:
  std::unique_ptr<StatusReporter> register_control_handler(std::unique_ptr<ControlHandlerContext> context,
                                                           std::string& error) override;
  Network& network() override { return network_; }
  std::string listen_address() override { return kListenAddress; }
  ProcessControl& processes() override { return processes_; }
  ConnectFiles& files() override { return files_; }
  std::optional<std::string> openvpn_program() override { return configured_openvpn_program(); }
  Sleeper& sleeper() override { return sleeper_; }
  Diagnostics& diagnostics() override { return diagnostics_; }

 private:
  WinNetwork network_;
  WinProcessControl processes_;
  WinConnectFiles files_;
  WinSleeper sleeper_;
  StderrDiagnostics diagnostics_;
  // The service manager may call the handler until the process ends, so the
  // context is kept for as long as the host lives.
  std::unique_ptr<ControlHandlerContext> context_;
};

}  // namespace qvh::win
