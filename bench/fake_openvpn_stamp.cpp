// Stands in for OpenVPN in the engine benchmark. It reports, on standard
// output, the monotonic time at which it began to run (the end of the exec
// that the engine's connect started), then announces the tunnel with the
// monotonic time read just before that line is written, and then waits for
// the SIGTERM of a stop. Arguments are ignored.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

long long mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

int main() {
  const long long started = mono_ns();

  // Block SIGTERM before anything else so that an early stop is not lost.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // Never outlive a benchmark that died: the default SIGALRM action ends us.
  alarm(60);

  char buf[160];
  int n = std::snprintf(buf, sizeof buf, "fake-openvpn exec-stamp-ns=%lld\n", started);
  write_all(buf, static_cast<size_t>(n));

  // OpenVPN names its device first; the engine counts the success line only
  // as OpenVPN begins it.
  n = std::snprintf(buf, sizeof buf, "TUN/TAP device tun0 opened\n");
  write_all(buf, static_cast<size_t>(n));
  const long long ready = mono_ns();
  n = std::snprintf(buf, sizeof buf, "Initialization Sequence Completed stamp-ns=%lld\n", ready);
  write_all(buf, static_cast<size_t>(n));

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
