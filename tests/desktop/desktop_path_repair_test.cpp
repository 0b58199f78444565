// PATH from the login shell, against stand-in shells that misbehave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/files.hpp"
#include "desktop/startup/path_repair.hpp"

namespace qvpn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PathRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qvpn-path-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A "shell" that runs the -c script (its 4th argument) between its own
  // prologue and epilogue.
  std::string shell(const std::string& name, const std::string& prologue, const std::string& epilogue = "") {
    // The script exits 9 unless called with exactly -l -i -c and a script. It runs that script
    // with eval between the prologue and epilogue, so the prologue's PATH is what the script sees.
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << prologue << "\n[ \"$1\" = -l ] && [ \"$2\" = -i ] && [ \"$3\" = -c ] || exit 9\neval \"$4\"\n"
                     << epilogue << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  fs::path dir_;
};

// "banner" prints fake PATH text first, so only the real value may win. "noisy" writes 2000 lines
// to standard error. "reads-stdin" passes only if the shell's input reaches end of input within
// the limit. "fails" exits before the script runs. "spaces" keeps a space inside the value.
TEST_F(PathRepair, StandInShells) {
  struct Case {
    const char* name;
    const char* prologue;
    bool ok;
    const char* path_or_error;
  } cases[] = {
      {"plain", "PATH=/login/bin:/usr/bin:/bin; export PATH", true, "/login/bin:/usr/bin:/bin"},
      {"banner", "echo 'Welcome! PATH=/fake'; echo 'PATH=/fake'; PATH=/real:/usr/bin:/bin; export PATH",
       true, "/real:/usr/bin:/bin"},
      {"noisy", "i=0; while [ $i -lt 2000 ]; do echo noise >&2; i=$((i+1)); done; PATH=/n:/usr/bin:/bin; export PATH",
       true, "/n:/usr/bin:/bin"},
      {"reads-stdin", "cat >/dev/null; PATH=/s:/usr/bin:/bin; export PATH", true, "/s:/usr/bin:/bin"},
      {"fails", "exit 3", false, "the login shell printed no PATH"},
      {"spaces", "PATH='/with space/bin:/usr/bin:/bin'; export PATH", true, "/with space/bin:/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    auto r = login_shell_path(shell(c.name, c.prologue), 5s);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? r.value() : r.error());
    EXPECT_EQ(r ? r.value() : r.error(), c.path_or_error) << c.name;
  }
}

TEST_F(PathRepair, LoginShellStandardErrorIsDiscarded) {
  // What the shell writes to standard error, a PATH block of its own included,
  // reaches neither the result nor this program's standard error.
  const std::string noisy =
      shell("stderr", "echo 'profile: warning from the login shell' >&2; PATH=/out/bin:/usr/bin:/bin; export PATH",
            "printf '\\n%s\\nPATH=/from/stderr\\n%s\\n' __QVPN_PATH_BEGIN__ __QVPN_PATH_END__ >&2");

  const fs::path captured = dir_ / "stderr.txt";
  // Standard error is sent to a file for the call and restored afterwards, so anything the child
  // writes there lands in the capture.
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  // The epilogue runs after the script and writes a marked PATH block to standard error, which
  // must not be taken as the result.
  auto r = login_shell_path(noisy, 5s);
  ::dup2(saved, 2);
  ::close(saved);

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "/out/bin:/usr/bin:/bin");
  EXPECT_EQ(qvpn::testing::read_file(captured), "");
}

TEST_F(PathRepair, HangingShellAndItsChildrenAreKilledAtTheLimit) {
  // The grandchild keeps standard output open: only killing the group ends the read.
  auto r = login_shell_path(shell("hangs", "sleep 60 & sleep 60"), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the login shell did not finish in time");
}

TEST_F(PathRepair, BadShells) {
  // A bare name, an empty string, a missing file and a file never made executable are all refused.
  EXPECT_FALSE(login_shell_path("sh"));
  EXPECT_FALSE(login_shell_path(""));
  EXPECT_FALSE(login_shell_path((dir_ / "missing").string()));
  std::ofstream(dir_ / "noexec") << "#!/bin/sh\n";
  EXPECT_FALSE(login_shell_path((dir_ / "noexec").string()));
}

TEST_F(PathRepair, RepairSetsPathOrLeavesItAlone) {
  // The PATH from before the test is kept so it can be restored at the end.
  const std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::unsetenv("SHELL");
  // With SHELL unset nothing is run, the result is false, and PATH is left untouched.
  EXPECT_FALSE(repair_path_from_login_shell());
  EXPECT_EQ(std::string(std::getenv("PATH")), before);

  ::setenv("SHELL", shell("good", "PATH=/repaired:/usr/bin:/bin; export PATH").c_str(), 1);
  // A good SHELL replaces PATH with exactly what the login shell exported.
  EXPECT_TRUE(repair_path_from_login_shell());
  EXPECT_EQ(std::string(std::getenv("PATH")), "/repaired:/usr/bin:/bin");
  ::setenv("PATH", before.c_str(), 1);
}

}  // namespace
}  // namespace qvpn::desktop
