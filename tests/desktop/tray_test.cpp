// The tray without a display: the look per status, the menu handlers against a
// recording tray, the queueing of refreshes from other threads, the icon
// pictures and the icon directory's checks.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.hpp"
#include "desktop/tray/tray.hpp"
#include "engine/profile.hpp"

using namespace qvpn;
using namespace qvpn::desktop;
using engine::VpnStatus;
namespace fs = std::filesystem;

namespace {

// Looks the item up in kTrayMenu and returns its id, so the log reads "enable connect on" and not
// a number; an item missing from the table shows as "?", which no expected line contains.
std::string item_name(TrayItem i) {
  for (const auto& s : kTrayMenu)
    if (s.item == i) return s.id;
  return "?";
}

// Records every call in one log, together with the environment's calls.
struct Log {
  // The tests compare whole vectors, so the UI's calls and the environment's calls must land here
  // interleaved, in the order the tray made them.
  std::vector<std::string> lines;
};

// Each UI call becomes one log line; has_icon answers from the constructor's flag, and with false
// the tray makes no directory or icon calls at all (see WithoutATrayIcon).
class FakeUi final : public TrayUi {
 public:
  FakeUi(Log& log, bool icon) : log_(log), icon_(icon) {}
  void set_item_enabled(TrayItem item, bool enabled) override {
    log_.lines.push_back("enable " + item_name(item) + (enabled ? " on" : " off"));
  }
  bool has_icon() const override { return icon_; }
  void set_icon_dir(const fs::path& dir) override {
    // Records whether the directory exists at the moment it is handed over, which is how the tests
    // see that the tray created it before setting the icon.
    log_.lines.push_back("dir " + dir.string() + (fs::is_directory(dir) ? " exists" : " missing"));
  }
  void set_icon(TrayIcon icon) override { log_.lines.push_back(std::string("icon ") + tray_icon_name(icon)); }

 private:
  Log& log_;
  bool icon_;
};

// A Tray wired to logging callbacks; post_to_main neither runs nor schedules its function but logs
// "posted" and stores it in queued, so a test plays the main loop by calling the queued functions
// itself.
struct Fixture {
  Log log;
  std::vector<std::function<void()>> queued;
  std::unique_ptr<Tray> tray;

  explicit Fixture(bool icon = true) {
    TrayEnv env;
    // The callbacks capture this, so the Fixture must stay where it was built while the tray
    // lives.
    env.show_main = [this] { log.lines.push_back("show_main"); };
    env.emit = [this](const std::string& e) { log.lines.push_back("emit " + e); };
    env.exit = [this](int code) { log.lines.push_back("exit " + std::to_string(code)); };
    env.post_to_main = [this](std::function<void()> fn) {
      log.lines.push_back("posted");
      queued.push_back(std::move(fn));
    };
    tray = std::make_unique<Tray>(std::make_unique<FakeUi>(log, icon), std::move(env));
  }
};

// Points TMPDIR at a fresh mkdtemp directory so that tray_temp_dir() resolves below root_, and
// puts the old value back afterwards.
class TrayFs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvpn-tray-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_.c_str(), 1);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  std::string old_;
};

}  // namespace

TEST(TrayLook, OneRowPerStatus) {
  struct Row {
    VpnStatus status;
    TrayLook look;
  } rows[] = {
      {VpnStatus::Disconnected, {true, true, false, TrayIcon::NotConnected}},
      {VpnStatus::WaitingNetwork, {false, false, true, TrayIcon::NotConnected}},
      {VpnStatus::Connecting, {false, false, true, TrayIcon::NotConnected}},
      {VpnStatus::Connected, {false, false, true, TrayIcon::Connected}},
  };
  for (const auto& r : rows) {
    // The status is printed as a number when a row fails.
    EXPECT_EQ(tray_look_for(r.status), r.look) << static_cast<int>(r.status);
  }
}

// A menu event handled on the test's own thread refreshes at once, with no "posted": three
// enablement lines, the icon directory, the icon, and only then the emit.
TEST_F(TrayFs, MenuEventsActInOrderOnTheMainThread) {
  Fixture f;
  const std::string dir = (root_ / "quelmar-vpn-desktop" / "tray-icon").string();
  auto connecting = std::vector<std::string>{
      "enable connect off", "enable reconnect off", "enable disconnect on",
      "dir " + dir + " exists", "icon quelmar-vpn-tray-not-connected"};

  f.tray->handle_tray_menu_event("connect");
  // Connect and Reconnect both apply the connecting look before emitting their event.
  auto want = connecting;
  want.push_back("emit tray-connect");
  EXPECT_EQ(f.log.lines, want);

  f.log.lines.clear();
  f.tray->handle_tray_menu_event("reconnect");
  want = connecting;
  want.push_back("emit tray-reconnect");
  EXPECT_EQ(f.log.lines, want);

  f.log.lines.clear();
  f.tray->handle_tray_menu_event("disconnect");
  EXPECT_EQ(f.log.lines, (std::vector<std::string>{
                             "enable connect on", "enable reconnect on", "enable disconnect off",
                             "dir " + dir + " exists", "icon quelmar-vpn-tray-not-connected",
                             "emit tray-disconnect"}));

  f.log.lines.clear();
  f.tray->handle_tray_menu_event("open");
  // Open does no refresh: the window is shown first, then the page hears of it.
  EXPECT_EQ(f.log.lines, (std::vector<std::string>{"show_main", "emit tray-open"}));

  f.log.lines.clear();
  f.tray->handle_tray_menu_event("quit");
  // The page is told before the exit call, so tray-quit is sent before the process ends.
  EXPECT_EQ(f.log.lines, (std::vector<std::string>{"emit tray-quit", "exit 0"}));

  // Ids are compared byte for byte; nothing else does anything.
  f.log.lines.clear();
  // Wrong case, a trailing space, an empty id and the event's own name all miss; nothing is logged
  // and nothing is queued.
  for (const char* id : {"Open", "connect ", "", "QUIT", "tray-connect"}) f.tray->handle_tray_menu_event(id);
  EXPECT_TRUE(f.log.lines.empty());
  EXPECT_TRUE(f.queued.empty());
}

TEST_F(TrayFs, RefreshFromAnotherThreadIsQueuedNeverRunThere) {
  Fixture f;
  // From a worker thread, update_tray_ui only posts; the two refreshes wait in queued in call
  // order.
  std::thread([&] {
    f.tray->update_tray_ui(VpnStatus::WaitingNetwork);
    f.tray->update_tray_ui(VpnStatus::Connected);
  }).join();
  // Nothing touched the tray on the worker; two refreshes wait in order.
  EXPECT_EQ(f.log.lines, (std::vector<std::string>{"posted", "posted"}));
  ASSERT_EQ(f.queued.size(), 2u);
  f.log.lines.clear();
  // Running them here in posting order stands in for the main loop: WaitingNetwork gives the busy
  // enablement with the not-connected picture, Connected the same enablement with the connected
  // picture.
  for (auto& fn : f.queued) fn();
  const std::string dir = (root_ / "quelmar-vpn-desktop" / "tray-icon").string();
  EXPECT_EQ(f.log.lines, (std::vector<std::string>{
                             "enable connect off", "enable reconnect off", "enable disconnect on",
                             "dir " + dir + " exists", "icon quelmar-vpn-tray-not-connected",
                             "enable connect off", "enable reconnect off", "enable disconnect on",
                             "dir " + dir + " exists", "icon quelmar-vpn-tray-connected"}));
}

TEST_F(TrayFs, WithoutATrayIconOnlyTheItemsFollow) {
  Fixture f(/*icon=*/false);
  // Without an icon only the three enablement lines appear; no directory is made and no picture is
  // set.
  f.tray->update_tray_ui(VpnStatus::Connected);
  EXPECT_EQ(f.log.lines, (std::vector<std::string>{"enable connect off", "enable reconnect off",
                                                   "enable disconnect on"}));
}

// Each refresh recreates the icon directory, so one removed between refreshes is back, with mode
// 0700, before the icon is set.
TEST_F(TrayFs, RemovedIconDirectoryComesBackBeforeTheIcon) {
  Fixture f;
  const fs::path dir = tray_temp_dir();
  EXPECT_EQ(dir, root_ / "quelmar-vpn-desktop" / "tray-icon");
  f.tray->update_tray_ui(VpnStatus::Disconnected);
  ASSERT_TRUE(fs::is_directory(dir));
  fs::remove_all(dir);
  f.log.lines.clear();
  f.tray->update_tray_ui(VpnStatus::Connected);
  // Checked first so that index 3, the line right after the three enablement lines, exists.
  ASSERT_GE(f.log.lines.size(), 4u);
  EXPECT_EQ(f.log.lines[3], "dir " + dir.string() + " exists");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(TrayFs, IconDirectoryGetsThePrivateChecks) {
  // The parent directory must exist before a link or a file can be planted where the icon
  // directory goes.
  ASSERT_TRUE(engine::ensure_temp_dir());
  const fs::path dir = tray_temp_dir();

  // A planted link is refused, and nothing is written through it.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, dir);
  auto st = engine::ensure_private_subdir(kTrayIconDirName);
  ASSERT_FALSE(st);
  // The result converts to false and carries an error() text that names the symbolic link.
  EXPECT_NE(st.error().find("symbolic link"), std::string::npos) << st.error();
  EXPECT_FALSE(engine::write_private_subdir_file(kTrayIconDirName, "x.png", "data"));
  // elsewhere stays empty, so the write did not go through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(dir);

  // A file in its place is refused.
  std::ofstream(dir.string()) << "x";
  EXPECT_FALSE(engine::ensure_private_subdir(kTrayIconDirName));
  fs::remove(dir);

  // A directory with a looser mode is tightened to 0700.
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so chmod forces the loose 0777 the check must tighten.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(engine::ensure_private_subdir(kTrayIconDirName));
  struct stat s {};
  ASSERT_EQ(::lstat(dir.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0700u);

  // A link planted where the picture goes is replaced, not followed.
  const fs::path target = root_ / "target";
  std::ofstream(target.string()) << "keep";
  // A link with the picture's own name, pointing outside the directory; the write must put a
  // regular 0600 file of the PNG's size in its place and leave the target's "keep" untouched.
  fs::create_symlink(target, dir / "quelmar-vpn-tray-connected.png");
  const auto png = tray_icon_png(TrayIcon::Connected);
  ASSERT_TRUE(engine::write_private_subdir_file(kTrayIconDirName, "quelmar-vpn-tray-connected.png", png));
  EXPECT_EQ(qvpn::testing::read_file(target), "keep");
  ASSERT_EQ(::lstat((dir / "quelmar-vpn-tray-connected.png").c_str(), &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(s.st_size), png.size());

  // Names never leave the directory.
  EXPECT_FALSE(engine::write_private_subdir_file(kTrayIconDirName, "../x.png", png));
  EXPECT_FALSE(engine::ensure_private_subdir(".."));
}

TEST(TrayIcons, TwoDistinct24x24RgbaPicturesWithTransparentCorners) {
  struct Want {
    TrayIcon icon;
    int r, g, b;
  } wants[] = {{TrayIcon::NotConnected, 225, 0, 0}, {TrayIcon::Connected, 39, 97, 252}};
  for (const auto& w : wants) {
    const auto png = tray_icon_png(w.icon);
    // A PNG starts with an 8-byte signature whose bytes 1 to 3 read "PNG".
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_TRUE(decode_tray_icon(png));
    GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(l, nullptr));
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pb), 24);
    EXPECT_EQ(gdk_pixbuf_get_height(pb), 24);
    EXPECT_EQ(gdk_pixbuf_get_n_channels(pb), 4);
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pb), 8);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    // Rows can be padded, so a pixel is found through the rowstride; each pixel is four bytes,
    // RGBA.
    auto at = [&](int x, int y) { return px + y * stride + x * 4; };
    // All four corners are fully transparent.
    for (auto [x, y] : {std::pair{0, 0}, {23, 0}, {0, 23}, {23, 23}}) EXPECT_EQ(at(x, y)[3], 0);
    // The fill near the edge, and the white dot in the middle.
    const guchar* fill = at(1, 12);
    EXPECT_EQ(fill[0], w.r);
    EXPECT_EQ(fill[1], w.g);
    EXPECT_EQ(fill[2], w.b);
    EXPECT_EQ(fill[3], 255);
    const guchar* mid = at(12, 12);
    EXPECT_EQ(mid[0], 255);
    EXPECT_EQ(mid[1], 255);
    EXPECT_EQ(mid[2], 255);
    // The pixbuf belongs to the loader, so only the loader is released.
    g_object_unref(l);
  }
  EXPECT_NE(tray_icon_png(TrayIcon::NotConnected), tray_icon_png(TrayIcon::Connected));
  EXPECT_STRNE(tray_icon_name(TrayIcon::NotConnected), tray_icon_name(TrayIcon::Connected));
  // Broken bytes do not decode.
  std::string broken(tray_icon_png(TrayIcon::Connected));
  // Changing byte 1 breaks the signature, so the bytes no longer decode; an empty string does not
  // decode either.
  broken[1] = 'X';
  EXPECT_FALSE(decode_tray_icon(broken));
  EXPECT_FALSE(decode_tray_icon(""));
}

// The program's own icon among a watcher's items, however the watcher
// writes them; another connection's, or a name that only begins alike, is not.
TEST(TrayWatcherItems, OnlyThisConnectionsItemCounts) {
  // The rows show the rule: an entry is ours when its part before the first '/' is exactly our
  // connection's name, so ":1.420" and ":1.4" miss, and a bare path or another name misses too.
  struct Row {
    const char* entry;
    bool ours;
  } rows[] = {
      {":1.42/org/ayatana/NotificationItem/quelmar_vpn_tray", true},
      {":1.42", true},
      {":1.42/StatusNotifierItem", true},
      {":1.420/org/ayatana/NotificationItem/quelmar_vpn_tray", false},
      {":1.4/org/ayatana/NotificationItem/quelmar_vpn_tray", false},
      {":1.43/org/ayatana/NotificationItem/quelmar_vpn_tray", false},
      {"org.kde.StatusNotifierItem-4242-1/StatusNotifierItem", false},
      {"/org/ayatana/NotificationItem/quelmar_vpn_tray", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(tray_item_is_ours(r.entry, ":1.42"), r.ours) << r.entry;
  // An empty own name matches nothing, even an entry that is only ":1.42".
  EXPECT_FALSE(tray_item_is_ours(":1.42", ""));
}
