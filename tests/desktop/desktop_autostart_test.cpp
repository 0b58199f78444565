// The start-at-login entry against GLib, which reads it the way a session
// manager does: programs in awkward folders, disabling, and a write that fails
// part-way.
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "addons_test_common.hpp"
#include "../support/file_size_limit.hpp"
#include "../support/files.hpp"
#include "desktop/addons/autostart.hpp"
#include "platform/runtime.hpp"

namespace qvpn::desktop {
namespace {

namespace fs = std::filesystem;

using qvpn::testing::read_file;

class AutostartEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` fills in the trailing XXXXXX in place, which is why the string's own buffer is
    // passed. If it fails, the assertion ends the test before `root_` or `XDG_CONFIG_HOME` is set.
    std::string t = (fs::temp_directory_path() / "qvpn-autostart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  // Unsetting `XDG_CONFIG_HOME` keeps later tests in the same process from writing into a removed
  // folder. The `error_code` form of `remove_all` reports a failed cleanup quietly instead of
  // throwing from `TearDown`.
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Every test uses the same name, id and two flags, and only the program path varies. The id
  // "quelmar-vpn-desktop" is the stem that `entry_file` expects the written entry to have.
  AutostartEntry entry_for(const std::string& program) const {
    return AutostartEntry{"Quelmar VPN", "quelmar-vpn-desktop", program, {"--flag1", "--flag2"}};
  }
  fs::path autostart_dir() const { return root_ / "config" / "autostart"; }
  // One command of the add-on, answered: "ok <JSON>" or "err <text>".
  static std::string run_op(AutostartAddon& addon, const std::string& op) {
    // `wait_answer` gives an empty result when no answer comes, and the "no answer" string then
    // fails whichever "ok …" or "err …" the test compares it with.
    auto rec = std::make_shared<Recorded>();
    CommandCall c = make_call("autostart." + op, json::object(), rec);
    // `handle` returns false for an op the add-on does not take, and this expectation names the op
    // that was refused.
    EXPECT_TRUE(addon.handle(op, c)) << op;
    auto a = wait_answer(rec);
    return a ? (a->ok ? "ok " : "err ") + text_of(*a) : std::string("no answer");
  }
  fs::path entry_file() const { return autostart_dir() / "quelmar-vpn-desktop.desktop"; }
  // Counts names holding ".tmp-" in the autostart folder, so a test can check that no temporary
  // file outlived a write. The `error_code` overload makes a folder that does not exist yet count
  // as 0 instead of throwing.
  int temp_files() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(autostart_dir(), ec))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
  }

  fs::path root_;
};

// The words of the entry's Exec= as GLib reads them: the key file's string
// rules, then its shell-like word splitting, then "%%" standing for "%".
std::vector<std::string> exec_words(const fs::path& entry, std::string* error) {
  std::vector<std::string> words;
  GError* err = nullptr;
  GKeyFile* kf = g_key_file_new();
  gchar* exec = nullptr;
  gchar** argv = nullptr;
  gint argc = 0;
  // The `||` chain stops at the first failing step (load, Exec lookup in [Desktop Entry], shell
  // split), so `err` carries that step's message. On failure the returned vector is empty.
  if (!g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &err) ||
      !(exec = g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &err)) ||
      !g_shell_parse_argv(exec, &argc, &argv, &err)) {
    *error = err ? err->message : "no Exec";
  } else {
    for (gint i = 0; i < argc; ++i) {
      std::string w = argv[i];
      // Each "%%" loses one character and the search resumes past the kept "%". For "a%%%%b": a
      // hit at 1 gives "a%%%b", the next search from 2 hits at 2 and gives "a%%b", and the search
      // from 3 finds nothing.
      for (std::size_t at = w.find("%%"); at != std::string::npos; at = w.find("%%", at + 1)) w.erase(at, 1);
      words.push_back(w);
    }
  }
  // Every path ends here. `argv` and `exec` may still be null after an early failure, and
  // `g_strfreev`, `g_free` and `g_clear_error` all accept that.
  g_clear_error(&err);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_unref(kf);
  return words;
}

// For each awkward folder, the Exec words GLib reads must be exactly the program followed by the
// two flags. Where GLib will launch the entry, the program must also really start with those
// words.
TEST_F(AutostartEntryTest, GLibReadsAndLaunchesTheProgramWhereverItLies) {
  // Folder names holding what Exec= must quote or escape.
  struct Case {
    std::string folder;
    // GLib's launcher looks for the program under its path before it turns
    // "%%" into "%", so it refuses a program whose path holds a "%".
    bool launch;
  } cases[] = {
      {"plain", true},          {"with space", true},         {"dollar$HOME", true},
      {"back`tick`", true},     {"quote\"d", true},           {"back\\slash", true},
      {"tab\there", true},      {"semi;colon&amp|pipe", true}, {"it's", true},
      {"all $`\"\\ ;", true},   {"per%cent", false},           {"all $`\"\\%f", false},
  };
  for (const auto& c : cases) {
    const fs::path dir = root_ / "programs" / c.folder;
    fs::create_directories(dir);
    const fs::path program = dir / "quelmar-vpn-desktop";
    // Records the words it was started with beside itself.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/argv.txt\"\n";
    ::chmod(program.c_str(), 0755);

    // Writing the entry must succeed for every folder, including the "%" ones that GLib later
    // refuses to launch.
    ASSERT_TRUE(autostart_enable(entry_for(program.string()))) << c.folder;
    std::string error;
    EXPECT_EQ(exec_words(entry_file(), &error),
              (std::vector<std::string>{program.string(), "--flag1", "--flag2"}))
        << c.folder << ": " << error << "\n" << read_file(entry_file());
    // For folders holding "%" only the parsed words are checked.
    if (!c.launch) continue;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_file().c_str());
    ASSERT_NE(info, nullptr) << c.folder << ": GLib refuses the entry\n" << read_file(entry_file());
    GError* err = nullptr;
    // The launch returns before the child has run, so the record file may not exist yet.
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err))
        << c.folder << ": " << (err ? err->message : "");
    g_clear_error(&err);
    g_object_unref(info);
    const fs::path record = dir / "argv.txt";
    // Polls up to 500 × 10 ms = 5 s and stops as soon as the last flag's line has been written.
    for (int i = 0; i < 500 && read_file(record).find("--flag2\n") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // $0 is the path as GLib launched it, so spaces, quotes, backslashes and tabs in the folder
    // must survive unchanged.
    EXPECT_EQ(read_file(record), program.string() + "\n--flag1\n--flag2\n") << c.folder;
  }
}

TEST_F(AutostartEntryTest, AControlCharacterInThePathIsRefusedAndWritesNothing) {
  // "\a" puts a bell character in the folder name, so the program path cannot be placed in an
  // entry.
  auto st = autostart_enable(entry_for((root_ / "bell\a/quelmar-vpn-desktop").string()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "a control character cannot be written into a desktop entry");
  EXPECT_FALSE(fs::exists(entry_file()));
  // A refusal must come before any temporary file is made, not just before the final rename.
  EXPECT_EQ(temp_files(), 0);
}

// A foreign "other.desktop" sits beside the entry to show that disable removes only this program's
// file.
TEST_F(AutostartEntryTest, TheCommandsEnableQueryAndDisable) {
  Runtime rt{1, 1};
  AutostartAddon addon(entry_for("/usr/bin/quelmar-vpn-desktop"), &rt);
  auto run = [&](const std::string& op) { return run_op(addon, op); };
  fs::create_directories(autostart_dir());
  std::ofstream(autostart_dir() / "other.desktop") << "[Desktop Entry]\n";

  EXPECT_EQ(run("is_enabled"), "ok false");
  EXPECT_EQ(run("disable"), "ok null");  // nothing to remove
  EXPECT_EQ(run("enable"), "ok null");
  EXPECT_EQ(run("is_enabled"), "ok true");
  EXPECT_TRUE(fs::is_regular_file(entry_file()));
  EXPECT_EQ(run("disable"), "ok null");
  EXPECT_EQ(run("is_enabled"), "ok false");
  EXPECT_FALSE(fs::exists(entry_file()));
  // A second disable after removal still answers ok.
  EXPECT_EQ(run("disable"), "ok null");
  // Only our own entry goes.
  EXPECT_EQ(read_file(autostart_dir() / "other.desktop"), "[Desktop Entry]\n");
  EXPECT_EQ(temp_files(), 0);

  // An op the add-on does not know is not taken, so the recorder is never waited on.
  CommandCall other = make_call("autostart.remove", json::object(), std::make_shared<Recorded>());
  EXPECT_FALSE(addon.handle("remove", other));
}

// An entry whose command is not this program's current one (the AppImage
// moved, another build wrote it) reads as off, and the enable the page makes
// at every start when it reads off writes it anew.
TEST_F(AutostartEntryTest, AStaleEntryReadsOffAndTheNextEnableRewritesIt) {
  Runtime rt{1, 1};
  // The space in the path forces Exec to quote the program.
  const std::string program = "/home/u/Apps/Quelmar VPN.AppImage";
  AutostartAddon addon(entry_for(program), &rt);
  auto run = [&](const std::string& op) { return run_op(addon, op); };
  const std::string current = "Exec=\"/home/u/Apps/Quelmar VPN.AppImage\" --flag1 --flag2\n";
  struct Case {
    const char* what;
    std::string text;
    bool enabled;
  } cases[] = {
      {"the AppImage's old place", "[Desktop Entry]\nType=Application\nExec=/home/u/Downloads/quelmar-vpn.AppImage --flag1 --flag2\n", false},
      {"without the arguments", "[Desktop Entry]\nExec=\"/home/u/Apps/Quelmar VPN.AppImage\"\n", false},
      {"no Exec line", "[Desktop Entry]\nType=Application\n", false},
      {"the command in another group", "[Desktop Entry]\nType=Application\n[Desktop Action x]\n" + current, false},
      {"empty", "", false},
      {"this program's command", "[Desktop Entry]\nName=Old name\n" + current, true},
      {"this program's command, CRLF", "[Desktop Entry]\r\nExec=\"/home/u/Apps/Quelmar VPN.AppImage\" --flag1 --flag2\r\n", true},
  };
  fs::create_directories(autostart_dir());
  // Each case overwrites the whole entry. An entry that reads off must read on after one enable,
  // with the current command. The CRLF case shows line endings do not matter, and the "another
  // group" case shows Exec counts only inside [Desktop Entry].
  for (const auto& c : cases) {
    std::ofstream(entry_file(), std::ios::trunc) << c.text;
    EXPECT_EQ(run("is_enabled"), c.enabled ? "ok true" : "ok false") << c.what;
    if (c.enabled) continue;
    // The page's forced enable at start.
    EXPECT_EQ(run("enable"), "ok null") << c.what;
    EXPECT_EQ(run("is_enabled"), "ok true") << c.what;
    EXPECT_EQ(desktop_entry_exec(read_file(entry_file())),
              std::optional<std::string>("\"/home/u/Apps/Quelmar VPN.AppImage\" --flag1 --flag2"))
        << c.what;
  }
  EXPECT_EQ(temp_files(), 0);
}

TEST_F(AutostartEntryTest, AWriteThatFailsPartWayLeavesNoPartialEntry) {
  const AutostartEntry e = entry_for("/usr/bin/quelmar-vpn-desktop");
  {
    // Held only within these braces. While it is in place, the write of a complete entry fails
    // with the system's "File too large" text.
    FileSizeLimit limit(16);
    auto st = autostart_enable(e);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("File too large"), std::string::npos) << st.error();
  }
  // The failed write must leave neither a final entry nor a temporary file.
  EXPECT_FALSE(fs::exists(entry_file()));
  EXPECT_EQ(temp_files(), 0);

  // Over an existing entry: the old one stays whole.
  ASSERT_TRUE(autostart_enable(e));
  const std::string before = read_file(entry_file());
  // The real entry must be larger than the limit, or the next enable would not hit it.
  ASSERT_GT(before.size(), 16u);
  {
    FileSizeLimit limit(16);
    // A different program gives new content, and its failed write must leave the old entry byte
    // for byte.
    ASSERT_FALSE(autostart_enable(entry_for("/opt/other place/quelmar-vpn-desktop")));
  }
  EXPECT_EQ(read_file(entry_file()), before);
  EXPECT_EQ(temp_files(), 0);
}

}  // namespace
}  // namespace qvpn::desktop
