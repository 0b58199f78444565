// Records the mode every file inside one directory has at the moment it is
// opened, including the open that creates it: fanotify holds each opener until
// the file has been looked at, so a file created loose and tightened only
// afterwards is caught every time, not by luck of timing. Needs root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace qvpn::testing {

class CreationModes {
 public:
  // Empty when the kernel or the rights do not allow it.
  static std::unique_ptr<CreationModes> watch(const std::filesystem::path& dir) {
    int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd < 0) return nullptr;
    UniqueFd fan(fd);
    if (::fanotify_mark(fan.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        dir.c_str()) != 0)
      return nullptr;
    return std::unique_ptr<CreationModes>(new CreationModes(std::move(fan)));
  }
  ~CreationModes() {
    stop_ = true;
    thread_.join();
  }

  // File name (as first seen) -> its mode bits at its first open.
  std::map<std::string, unsigned> first_modes() {
    std::lock_guard g(m_);
    return first_;
  }

 private:
  explicit CreationModes(UniqueFd fan) : fan_(std::move(fan)), thread_([this] { run(); }) {}

  void run() {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!stop_) {
      pollfd p{fan_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fan_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      auto* md = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(md, n); md = FAN_EVENT_NEXT(md, n)) {
        if (md->fd < 0) continue;
        UniqueFd file(md->fd);
        struct stat st {};
        if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
          char link[PATH_MAX];
          std::string proc = "/proc/self/fd/" + std::to_string(file.get());
          ssize_t len = ::readlink(proc.c_str(), link, sizeof link - 1);
          if (len > 0) {
            std::string name = std::filesystem::path(std::string(link, len)).filename().string();
            std::lock_guard g(m_);
            first_.emplace(name, st.st_mode & 07777);
          }
        }
        fanotify_response r{md->fd, FAN_ALLOW};
        (void)::write(fan_.get(), &r, sizeof r);
      }
    }
  }

  UniqueFd fan_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, unsigned> first_;
  std::thread thread_;
};

}  // namespace qvpn::testing
