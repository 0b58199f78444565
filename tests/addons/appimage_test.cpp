/*
 * Tests install_appimage_linux, which is expected to copy an AppImage to
 * ~/.local/bin/quelmar-vpn.AppImage with mode 0755 and write a desktop entry that runs it, along
 * with the helpers desktop_exec_value, chmod_exec and os_error_text. Each AppImageInstall test
 * gets its own temporary directory, umask 022 and an Env holding only a home. The tests check
 * exact file contents, modes and error texts, and that no ".tmp-" file is left behind.
 */
#include "blocks/appimage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "blocks/fs_util.hpp"
#include "addons_support.hpp"

namespace qvpn::addons {
namespace {

using test::TempDir;

// The exact entry text expected; exec is the finished Exec value, so a caller whose path needs
// quoting passes it already quoted.
std::string entry_for(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Quelmar VPN\nComment=Quelmar VPN Desktop\nExec=" + exec +
         "\nTerminal=false\nCategories=Network;Security;\nStartupNotify=true\n";
}

class AppImageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask makes the entry's expected mode 0644; TearDown restores the previous umask.
    old_umask_ = ::umask(022);
    home_ = tmp_ / "home";
    std::filesystem::create_directories(home_);
    src_ = tmp_ / "downloads/Quelmar VPN.AppImage";
    // The literal is split because "\x7fELF" would read E and F as further hex digits of the
    // escape. The source is 0600, so a 0755 target shows the install sets the mode rather than
    // copying it.
    test::write_file(src_, "\x7f" "ELF appimage bytes v1", 0600);
    env_.home = home_;
  }
  void TearDown() override { ::umask(old_umask_); }
  std::string target() const { return home_ + "/.local/bin/quelmar-vpn.AppImage"; }
  std::string entry() const { return home_ + "/.local/share/applications/quelmar-vpn.desktop"; }

  TempDir tmp_;
  std::string home_, src_;
  Env env_;
  mode_t old_umask_ = 022;
};

TEST_F(AppImageInstall, InstallsCopyAndDesktopEntry) {
  auto r = install_appimage_linux(src_, env_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, target());
  EXPECT_EQ(test::read_file(target()), test::read_file(src_));
  EXPECT_EQ(test::file_mode(target()), 0755);
  EXPECT_EQ(test::read_file(entry()), entry_for(target()));
  EXPECT_EQ(test::file_mode(entry()), 0644);  // 0666 less the umask
  EXPECT_EQ(test::leftover_temps(home_ + "/.local/bin"), 0);
  EXPECT_EQ(test::leftover_temps(home_ + "/.local/share/applications"), 0);
}

// Every case must fail with its exact text and leave neither file at the fixture's home.
TEST_F(AppImageInstall, ErrorTable) {
  std::filesystem::create_directories(tmp_ / "adir");
  std::string missing = tmp_ / "nope.AppImage";
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> home;
    std::string error;
  };
  const std::string copy_fail = "Failed to copy AppImage to " + target() + ": ";
  // Blank-only paths count as empty, a missing path is reported trimmed, and unset, empty,
  // relative or non-UTF-8 HOME values all give "HOME not set".
  const std::vector<Case> cases = {
      {"empty", "", home_, "appimage_path is empty"},
      {"only spaces", "   \t ", home_, "appimage_path is empty"},
      {"missing", missing, home_, "AppImage not found: " + missing},
      {"missing, trimmed in message", "  " + missing + " ", home_, "AppImage not found: " + missing},
      {"no HOME", src_, std::nullopt, "HOME not set"},
      {"empty HOME", src_, std::string(), "HOME not set"},
      {"relative HOME", src_, std::string("home"), "HOME not set"},
      {"HOME not UTF-8", src_, std::string("/tmp/\xff"), "HOME not set"},
      {"a directory", tmp_ / "adir", home_, copy_fail + "the source is not a regular file"},
  };
  for (const auto& c : cases) {
    // A fresh Env per case, so only the case's own home value is set.
    Env env;
    env.home = c.home;
    auto r = install_appimage_linux(c.path, env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(test::exists_nofollow(target())) << c.name;
    EXPECT_FALSE(test::exists_nofollow(entry())) << c.name;
  }
  // Nothing at all was written before HOME was known.
  EXPECT_FALSE(test::exists_nofollow(tmp_ / "home/.local/share"));
}

TEST_F(AppImageInstall, TrimsTheSourcePath) {
  auto r = install_appimage_linux("  \t" + src_ + " \n", env_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(target()), test::read_file(src_));
}

// Opening a FIFO for reading waits for a writer; running the install on another thread with a 10 s
// limit makes such a wait a test failure rather than a hang.
TEST_F(AppImageInstall, FifoIsRefusedWithoutBlocking) {
  std::string fifo = tmp_ / "pipe.AppImage";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto fut = std::async(std::launch::async, [&] { return install_appimage_linux(fifo, env_); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "install blocked on a FIFO";
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to copy AppImage to " + target() + ": the source is not a regular file");
  EXPECT_FALSE(test::exists_nofollow(target()));
}

// The entry is made stale and 0600, and the source grows, so both files must be rewritten in full
// by the second install.
TEST_F(AppImageInstall, InstallingTwiceReplacesBothFiles) {
  ASSERT_TRUE(install_appimage_linux(src_, env_).ok());
  test::write_file(entry(), "stale", 0600);
  test::write_file(src_, "\x7f" "ELF appimage bytes v2, longer than before", 0644);
  auto r = install_appimage_linux(src_, env_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(target()), test::read_file(src_));
  EXPECT_EQ(test::file_mode(target()), 0755);
  EXPECT_EQ(test::read_file(entry()), entry_for(target()));
}

// The source and the target are the same file here: its bytes must survive, and the mode goes from
// 0700 back to 0755.
TEST_F(AppImageInstall, InstallingTheInstalledCopyLeavesItIntact) {
  ASSERT_TRUE(install_appimage_linux(src_, env_).ok());
  std::string before = test::read_file(target());
  ::chmod(target().c_str(), 0700);
  auto r = install_appimage_linux(target(), env_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(target()), before);
  EXPECT_EQ(test::file_mode(target()), 0755);
  EXPECT_EQ(test::read_file(entry()), entry_for(target()));
}

TEST_F(AppImageInstall, FailedCopyKeepsThePreviousInstall) {
  ASSERT_TRUE(install_appimage_linux(src_, env_).ok());
  std::string before = test::read_file(target());
  // A regular file whose read fails at once: /proc/self/mem at offset 0.
  auto r = install_appimage_linux("/proc/self/mem", env_);
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 tests that the error starts with the prefix; the rest is the system
  // text.
  EXPECT_EQ(r.error().rfind("Failed to copy AppImage to " + target() + ": ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  // The failed copy must leave the first install's bytes and no temporary file.
  EXPECT_EQ(test::read_file(target()), before);
  EXPECT_EQ(test::leftover_temps(home_ + "/.local/bin"), 0);
}

// The symlink itself is replaced by a regular file, and the file it pointed to keeps "keep me".
TEST_F(AppImageInstall, LinkAtTheTargetIsReplacedNotFollowed) {
  std::string elsewhere = tmp_ / "elsewhere";
  test::write_file(elsewhere, "keep me");
  std::filesystem::create_directories(home_ + "/.local/bin");
  ASSERT_EQ(::symlink(elsewhere.c_str(), target().c_str()), 0);
  ASSERT_TRUE(install_appimage_linux(src_, env_).ok());
  EXPECT_EQ(test::read_file(elsewhere), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(target().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The space in "my home" makes the whole Exec path double-quoted.
TEST_F(AppImageInstall, HomeWithSpaceIsQuotedInExec) {
  home_ = tmp_ / "my home";
  env_.home = home_;
  ASSERT_TRUE(install_appimage_linux(src_, env_).ok());
  EXPECT_EQ(test::read_file(entry()), entry_for("\"" + target() + "\""));
}

// With HOME "/…/home/" the result and the Exec line still equal target(), so no doubled slash
// appears.
TEST_F(AppImageInstall, HomeWithTrailingSlashGivesOneSeparator) {
  env_.home = home_ + "/";
  auto r = install_appimage_linux(src_, env_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, target());
  EXPECT_EQ(test::read_file(entry()), entry_for(target()));
}

// A regular file where the directory should go makes its creation fail with EEXIST (17), reported
// under the ~ name.
TEST_F(AppImageInstall, BinDirBlockedByAFile) {
  test::write_file(home_ + "/.local/bin", "x");
  auto r = install_appimage_linux(src_, env_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to create ~/.local/bin: File exists (os error 17)");
}

// The copy is made before the applications directory, so a failure there leaves the installed 0755
// binary.
TEST_F(AppImageInstall, ApplicationsDirBlockedKeepsTheCopy) {
  test::write_file(home_ + "/.local/share/applications", "x");
  auto r = install_appimage_linux(src_, env_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to create applications dir: File exists (os error 17)");
  EXPECT_EQ(test::file_mode(target()), 0755);
}

TEST(DesktopExecValue, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {"/home/ann/.local/bin/quelmar-vpn.AppImage", "/home/ann/.local/bin/quelmar-vpn.AppImage"},
      {"/home/Zoë/.local/bin/x", "/home/Zoë/.local/bin/x"},
      {"/home/a=b,c+d@e/x", "/home/a=b,c+d@e/x"},
      {"/home/ann smith/x", "\"/home/ann smith/x\""},
      {"/home/o'neil/x", "\"/home/o'neil/x\""},
      {"/home/a\"b/x", "\"/home/a\\\\\"b/x\""},
      {"/home/a$b/x", "\"/home/a\\\\$b/x\""},
      {"/home/a`b/x", "\"/home/a\\\\`b/x\""},
      {"/home/a\\b/x", "\"/home/a\\\\\\\\b/x\""},
      {"/home/a;b/x", "\"/home/a;b/x\""},
      {"/home/a~b/x", "\"/home/a~b/x\""},
      {"/home/a#b(c)/x", "\"/home/a#b(c)/x\""},
      {"/home/100%/x", "/home/100%%/x"},
      {"/home/a b%/x", "\"/home/a b%%/x\""},
      {"/home/a\tb/x", "\"/home/a\\tb/x\""},
      {"/home/a\nb/x", "\"/home/a\\nb/x\""},
  };
  for (const auto& c : cases) {
    auto r = desktop_exec_value(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(*r, c.exec) << c.path;
  }
  // Control bytes such as 0x01 and DEL cannot be written in Exec, so they are refused.
  EXPECT_FALSE(desktop_exec_value("/home/a\x01" "b").ok());
  EXPECT_FALSE(desktop_exec_value("/home/a\x7f" "b").ok());
}

// Each argument is quoted on its own and the words are joined by single spaces; an empty argument
// becomes "".
TEST(DesktopExecValue, EachWordQuotedOnItsOwn) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/quelmar-vpn-desktop", "--flag1", "--flag2"}, "/usr/bin/quelmar-vpn-desktop --flag1 --flag2"},
      {{"/opt/my apps/q", "--flag1"}, "\"/opt/my apps/q\" --flag1"},
      {{"/q", "", "a b"}, "/q \"\" \"a b\""},
      {{"/a$b/q", "50%"}, "\"/a\\\\$b/q\" 50%%"},
  };
  for (const auto& c : cases) {
    auto r = desktop_exec_value(c.argv);
    ASSERT_TRUE(r.ok()) << c.exec;
    EXPECT_EQ(*r, c.exec);
  }
  EXPECT_FALSE(desktop_exec_value(std::vector<std::string>{"/q", "bell\a"}).ok());
}

TEST(ChmodExec, SetsExactly0755) {
  TempDir tmp;
  // The setuid, setgid and sticky bits are cleared as well, so every starting mode ends as exactly
  // 0755.
  for (mode_t before : {0000, 0600, 0644, 0777, 04755, 02711, 01777}) {
    std::string f = tmp / "file";
    test::write_file(f, "x");
    ASSERT_EQ(::chmod(f.c_str(), before), 0);
    auto s = chmod_exec(f);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(test::file_mode(f), 0755) << std::oct << before;
  }
}

TEST(ChmodExec, ErrorIsTheSystemTextAlone) {
  TempDir tmp;
  auto s = chmod_exec(tmp / "missing");
  ASSERT_FALSE(s.ok());
  // The error carries no path, only the os_error_text form.
  EXPECT_EQ(s.error(), "No such file or directory (os error 2)");
  // The path is taken as it is: surrounding blanks are part of the name.
  std::string f = tmp / "x";
  test::write_file(f, "x", 0600);
  // " /tmp/…" is a relative name beginning with a space, so it fails and the real file keeps 0600.
  EXPECT_FALSE(chmod_exec(" " + f).ok());
  EXPECT_EQ(test::file_mode(f), 0600);
}

TEST(ChmodExec, FollowsLinks) {
  TempDir tmp;
  std::string f = tmp / "real";
  test::write_file(f, "x", 0600);
  // chmod_exec is called on the link, and the mode of the file it points to changes.
  ASSERT_EQ(::symlink(f.c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(chmod_exec(tmp / "link").ok());
  EXPECT_EQ(test::file_mode(f), 0755);
}

TEST(OsErrorText, MessageThenNumber) {
  // The system's message, then the errno value in parentheses: ENOENT is 2 and EACCES is 13.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qvpn::addons
