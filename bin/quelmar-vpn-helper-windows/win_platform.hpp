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
  StartResult start(const std::string& program, const std::vector<std::string>& args) override;
  // taskkill /PID <pid> /T /F, waited for.
  void kill_tree(std::uint32_t pid) override;

 private:
  std::wstring system_directory_;
};

// The OpenVPN program the administrator configured: the service's
// Parameters value OpenVpnPath, else OpenVPN's own exe_path, both under
// HKEY_LOCAL_MACHINE; nothing when neither is set.
std::optional<std::string> configured_openvpn_program();

// The files of a connect. Checked profiles are copied into a folder that
// only SYSTEM and the Administrators may use.
class WinConnectFiles : public ConnectFiles {
 public:
  // The service's folder under the machine's program data folder.
  WinConnectFiles();
  // Tests only: `folder` stands in for the service's own.
  explicit WinConnectFiles(std::wstring folder) : folder_(std::move(folder)) {}
  std::optional<std::string> identity(const std::string& path) override;
  std::optional<std::string> refusal(FileUse use, const std::string& path) override;
  FileRead read_profile(const std::string& path, std::size_t limit) override;
  CopyResult write_profile_copy(std::string_view bytes) override;
  void remove_profile_copies() override;

 private:
  std::optional<std::string> ensure_folder();
  std::wstring folder_;
  std::mutex folder_mutex_;
  bool folder_ready_ = false;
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
