/*
 * Exercises the engine's shared state, its private temporary directory and the helpers around it,
 * each test building its own engine or calling free functions directly. State tests change
 * `VpnInner` through `state().with(...)`, call a status helper, and then compare the recorded sink
 * events. The directory tests check the permission bits, the refusals and the error texts of
 * `ensure_temp_dir` and `write_auth_file`. Further tests cover which session files may be deleted
 * or swept at engine start, exceptions inside file jobs, the order of OpenVPN binary candidates,
 * and the stop signal's send/take/close behaviour.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/engine.hpp"
#include "engine/file_job.hpp"
#include "engine/profile.hpp"
#include "engine/stop_signal.hpp"
#include "support/engine_harness.hpp"

namespace qvpn::engine {
namespace {

using namespace qvpn::testing;

// Members are built in declaration order and destroyed in reverse, so `rt` and `sink` exist before
// `e` takes their addresses and outlive it.
struct EngineFixture : ::testing::Test {
  TempDir tmp;
  RecordingSink sink;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeKillSwitch> ks = std::make_shared<FakeKillSwitch>();
  Runtime rt{2, 1};
  EnginePtr e = Engine::create({&rt, &sink, EngineConfig{}, net, ks});
};

// Only `Connected` keeps `connected_since_ms`; every other status tried clears it. Each change
// emits a `vpn-status` event and then a `tray` event carrying the same lowercase label.
TEST_F(EngineFixture, SetStatusStoresEmitsAndRefreshesTray) {
  e->state().with([](VpnInner& s) { s.connected_since_ms = 42; });
  set_status(*e, VpnStatus::Connected);
  EXPECT_EQ(e->state().with([](VpnInner& s) { return s.connected_since_ms; }), 42u);
  for (auto st : {VpnStatus::WaitingNetwork, VpnStatus::Connecting, VpnStatus::Disconnected}) {
    e->state().with([](VpnInner& s) { s.connected_since_ms = 42; });
    set_status(*e, st);
    EXPECT_FALSE(e->state().with([](VpnInner& s) { return s.connected_since_ms; }).has_value());
    EXPECT_EQ(e->state().with([](VpnInner& s) { return s.current_status; }), st);
  }
  // Four status changes give eight events, always status first and tray second.
  std::vector<Event> want = {{"vpn-status", "connected"},       {"tray", "connected"},
                             {"vpn-status", "waiting_network"}, {"tray", "waiting_network"},
                             {"vpn-status", "connecting"},      {"tray", "connecting"},
                             {"vpn-status", "disconnected"},    {"tray", "disconnected"}};
  EXPECT_EQ(sink.events(), want);
}

TEST_F(EngineFixture, ErrorIsFollowedByDisconnectedAndDropsTheWish) {
  // The empty message still yields the `error: ` prefix with nothing after it.
  for (std::string msg : {"OpenVPN authentication failed (AUTH_FAILED).", ""}) {
    sink.clear();
    e->state().with([](VpnInner& s) {
      s.connection_wanted = true;
      s.current_status = VpnStatus::Connected;
      s.connected_since_ms = 7;
      s.waiting_for_network = true;
    });
    // The error label goes out only on `vpn-status`; the tray sees just the disconnected state
    // that follows.
    set_error_and_disconnect(*e, msg);
    std::vector<Event> want = {{"vpn-status", "error: " + msg},
                               {"vpn-status", "disconnected"},
                               {"tray", "disconnected"}};
    EXPECT_EQ(sink.events(), want);
    e->state().with([](VpnInner& s) {
      EXPECT_FALSE(s.connection_wanted);
      EXPECT_FALSE(s.connected_since_ms);
      EXPECT_EQ(s.current_status, VpnStatus::Disconnected);
      EXPECT_TRUE(s.waiting_for_network);  // left alone
    });
  }
}

// The counter lives in the engine state, so each fresh fixture starts again at 1 and every call
// advances it by one.
TEST_F(EngineFixture, SessionIdsStartAtOneAndAreNeverReused) {
  auto a = e->state().with([](VpnInner& s) { return s.take_sid(); });
  auto b = e->state().with([](VpnInner& s) { return s.take_sid(); });
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
}

TEST_F(EngineFixture, InvalidUtf8LogLinesAreRepairedNotDropped) {
  // The stray 0xFF byte becomes U+FFFD, encoded in UTF-8 as EF BF BD, and the surrounding text is
  // kept.
  emit_log(*e, "x\xff y");
  EXPECT_EQ(sink.logs(), std::vector<std::string>{"x\xEF\xBF\xBD y"});
}

// With umask 022 a plain mkdir would give 0755, so seeing 0700 shows that the mode is set
// explicitly.
TEST(PrivateDir, CreatedPrivateAndFilesCreatedPrivate) {
  TempDir tmp;
  ::umask(022);
  ASSERT_TRUE(ensure_temp_dir().ok());
  struct stat st {};
  ASSERT_EQ(::stat(tmp.private_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An existing directory with loose permissions is tightened.
  ::chmod(tmp.private_dir().c_str(), 0755);
  // Username and password are written verbatim, spaces included, one per line with a trailing
  // newline. The number 9 becomes `auth-9.txt`, and the earlier chmod to 0755 is undone.
  auto path = write_auth_file("  user ", "pa ss", 9);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->path, (tmp.private_dir() / "auth-9.txt").string());
  EXPECT_EQ(read_file(path->path), "  user \npa ss\n");
  ASSERT_EQ(::stat(path->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(tmp.private_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No temporary file is left next to it.
  int entries = 0;
  for ([[maybe_unused]] auto& d : fs::directory_iterator(tmp.private_dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Three refusals: the private directory path is a symlink, a regular file, or owned by another
// uid.
TEST(PrivateDir, RefusesLinksFilesAndOtherOwners) {
  {
    TempDir tmp;
    fs::create_directory(tmp.path() / "elsewhere");
    // The private directory is replaced by a link to another directory; nothing may be written
    // through it.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.private_dir());
    auto st = ensure_temp_dir();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Failed to create temp dir: " + tmp.private_dir().string() +
                              " is a symbolic link");
    auto auth = write_auth_file("u", "p", 1);
    ASSERT_FALSE(auth.ok());
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "auth-1.txt"));
  }
  {
    TempDir tmp;
    write_file(tmp.private_dir(), "not a dir");
    auto st = ensure_temp_dir();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("is not a directory"), std::string::npos) << st.error();
  }
  // Only root can chown to a uid other than its own, so this case runs as root only.
  if (::geteuid() == 0) {
    TempDir tmp;
    fs::create_directory(tmp.private_dir());
    ASSERT_EQ(::chown(tmp.private_dir().c_str(), 65534, 65534), 0);
    auto st = ensure_temp_dir();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("belongs to another user"), std::string::npos) << st.error();
  }
}

// TMPDIR decides where the private directory is created, and failures carry the system's error
// text after a fixed prefix.
TEST(PrivateDir, UnusableTempDirFailsWithTheSystemText) {
  TempDir tmp;
  // A system temporary directory that is a plain file: even root cannot
  // create anything below it.
  write_file(tmp.path() / "file", "x");
  ::setenv("TMPDIR", (tmp.path() / "file").c_str(), 1);
  auto st = write_auth_file("u", "p", 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to create temp dir: Not a directory");
  // Root ignores permission bits, so the denied case runs only for other users. The mode is
  // restored before the asserts so that TempDir can still clean up if one of them returns early.
  if (::geteuid() != 0) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::chmod(tmp.path().c_str(), 0500);
    auto denied = write_auth_file("u", "p", 1);
    ::chmod(tmp.path().c_str(), 0700);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "Failed to create temp dir: Permission denied");
  }
}

// A symlink already sits at the name the session would use; its target must stay untouched.
TEST(PrivateDir, AuthFileDoesNotFollowAPlantedLink) {
  TempDir tmp;
  ASSERT_TRUE(ensure_temp_dir().ok());
  write_file(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", tmp.private_dir() / "auth-3.txt");
  auto path = write_auth_file("u", "p", 3);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
  // The name is taken, so the credentials get a fresh one of their own.
  EXPECT_EQ(path->path, (tmp.private_dir() / "auth-4.txt").string());
  EXPECT_FALSE(fs::is_symlink(path->path));
  EXPECT_EQ(read_file(path->path), "u\np\n");
}

// `delete_owned_profile` removes only regular files named `config-<digits>.ovpn` directly inside
// the private directory. It returns false for a non-numeric name, a file outside the directory, a
// file in a subdirectory, a missing file, a directory and a symlink.
TEST(SessionFiles, OnlyOwnedFilesAreDeleted) {
  TempDir tmp;
  ASSERT_TRUE(ensure_temp_dir().ok());
  auto dir = tmp.private_dir();
  write_file(dir / "config-4.ovpn", "x");
  write_file(dir / "config-x.ovpn", "x");
  write_file(tmp.path() / "config-5.ovpn", "x");
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "config-6.ovpn", "x");
  fs::create_directory(dir / "config-7.ovpn");
  write_file(tmp.path() / "mine.ovpn", "x");
  fs::create_symlink(tmp.path() / "mine.ovpn", dir / "config-8.ovpn");

  struct Case { fs::path p; bool deleted; };
  const Case cases[] = {
      {dir / "config-4.ovpn", true},
      {dir / "config-x.ovpn", false},
      {tmp.path() / "config-5.ovpn", false},
      {dir / "sub" / "config-6.ovpn", false},
      {dir / "sub" / ".." / "config-9.ovpn", false},
      {dir / "config-7.ovpn", false},
      {dir / "config-8.ovpn", false},
  };
  // The symlink case returns false and leaves its target, `mine.ovpn`, in place.
  for (const auto& c : cases) EXPECT_EQ(delete_owned_profile(c.p), c.deleted) << c.p;
  EXPECT_TRUE(fs::exists(tmp.path() / "mine.ovpn"));
  EXPECT_TRUE(fs::exists(tmp.path() / "config-5.ovpn"));
  // The same file reached through a different spelling of the directory.
  write_file(dir / "config-10.ovpn", "x");
  // The path is normalised before the check, so a spelling that goes through `sub/..` still
  // matches.
  EXPECT_TRUE(delete_owned_profile(dir / "sub" / ".." / "config-10.ovpn"));
  // Each deleter accepts only its own name pattern, so a profile name is refused here.
  EXPECT_FALSE(delete_owned_auth_file(dir / "config-4.ovpn"));
}

// Engine creation removes `auth-<digits>.txt` files and leaves profiles and auth names that are
// not numeric.
TEST(SessionFiles, StaleCredentialsAreRemovedAtEngineStart) {
  TempDir tmp;
  ASSERT_TRUE(ensure_temp_dir().ok());
  write_file(tmp.private_dir() / "auth-1.txt", "u\np\n");
  write_file(tmp.private_dir() / "auth-22.txt", "u\np\n");
  write_file(tmp.private_dir() / "config-1.ovpn", "client\n");
  write_file(tmp.private_dir() / "auth-notes.txt", "keep\n");
  Runtime rt{1, 1};
  NullSink sink;
  auto e = Engine::create({&rt, &sink, EngineConfig{}, std::make_shared<FakeNetwork>(),
                           std::make_shared<FakeKillSwitch>()});
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-22.txt"));
  EXPECT_TRUE(fs::exists(tmp.private_dir() / "config-1.ovpn"));
  EXPECT_TRUE(fs::exists(tmp.private_dir() / "auth-notes.txt"));
}

// `write_auth_file` never overwrites: it moves on to the next free number and returns a lock with
// the path. The sweep at start skips any file whose lock is still held.
TEST(SessionFiles, NeverReplacedAndSweptOnlyWhenNoInstanceHoldsThem) {
  TempDir tmp;
  ASSERT_TRUE(ensure_temp_dir().ok());
  const auto dir = tmp.private_dir();
  // Someone else's credentials under the name this session would take.
  write_file(dir / "auth-1.txt", "other\nsecret\n");
  auto mine = write_auth_file("me", "pw", 1);
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(mine->path, (dir / "auth-2.txt").string());
  EXPECT_EQ(read_file(dir / "auth-1.txt"), "other\nsecret\n");
  EXPECT_EQ(read_file(dir / "auth-2.txt"), "me\npw\n");

  Runtime rt{1, 1};
  NullSink sink;
  auto start = [&] {
    return Engine::create({&rt, &sink, EngineConfig{}, std::make_shared<FakeNetwork>(),
                           std::make_shared<FakeKillSwitch>()});
  };
  // A start sweeps the file nobody holds and keeps the one still in use.
  auto e1 = start();
  EXPECT_FALSE(fs::exists(dir / "auth-1.txt"));
  EXPECT_EQ(read_file(dir / "auth-2.txt"), "me\npw\n");
  // Once its holder lets go, it counts as left behind.
  mine->lock.reset();
  auto e2 = start();
  EXPECT_FALSE(fs::exists(dir / "auth-2.txt"));
}

// `run_file_job` turns a thrown exception into a failed Status with a fixed message, dropping the
// exception's text; a normal return passes its value through.
TEST(FileJobs, AJobThatThrowsIsAFailureNotAnException) {
  Runtime rt{1, 1};
  auto throws = []() -> Status { throw std::runtime_error("disk on fire"); };
  Status st = run_sync(rt, run_file_job(rt, std::move(throws)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "background task failed");
  auto value = []() -> Result<int> { return 7; };
  auto got = run_sync(rt, run_file_job(rt, std::move(value)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 7);
}

// Priority, from highest: the system path, the resource directory, the dev resource directory, and
// finally the bare name `openvpn`. Each step adds a higher-priority candidate and expects it to
// win, and an empty file is enough to count.
TEST(ResolveOpenvpn, CandidatesInOrder) {
  TempDir tmp;
  Runtime rt{1, 1};
  NullSink sink;
  EngineConfig cfg;
  cfg.openvpn_system_path = (tmp.path() / "sys-openvpn").string();
  cfg.resource_dir = (tmp.path() / "res").string();
  cfg.dev_resource_dir = (tmp.path() / "dev").string();
  auto e = Engine::create({&rt, &sink, cfg, std::make_shared<FakeNetwork>(),
                           std::make_shared<FakeKillSwitch>()});
  EXPECT_EQ(resolve_openvpn_binary(*e), "openvpn");
  // `openvpn_resource` is a relative path under `bin`, so that directory must exist before the
  // file is written.
  fs::create_directories(tmp.path() / "dev" / "bin");
  write_file(tmp.path() / "dev" / cfg.openvpn_resource, "");
  EXPECT_EQ(resolve_openvpn_binary(*e), (tmp.path() / "dev" / cfg.openvpn_resource).string());
  fs::create_directories(tmp.path() / "res" / "bin");
  write_file(tmp.path() / "res" / cfg.openvpn_resource, "");
  EXPECT_EQ(resolve_openvpn_binary(*e), (tmp.path() / "res" / cfg.openvpn_resource).string());
  write_file(cfg.openvpn_system_path, "");
  EXPECT_EQ(resolve_openvpn_binary(*e), cfg.openvpn_system_path);
}

// A value sent before the receiver looks is seen; `take` consumes it, and ready goes back to
// false.
TEST(StopSignalTest, PublishedBeforeLookingIsSeenAndClosedCountsAsReady) {
  auto [tx, rx] = StopSignal::create();
  EXPECT_FALSE(rx.ready());
  EXPECT_TRUE(tx.send(true));
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(rx.take());
  EXPECT_FALSE(rx.ready());
  {
    auto second = tx;  // a stop's own handle keeps the signal open
    tx = StopSignal::Sender();
    EXPECT_FALSE(rx.ready());
  }
  // The last sender is gone, so the receiver reports ready and closed with no value sent.
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(rx.closed());
}

// Once the receiver is destroyed, the sender sees this and `send` returns false.
TEST(StopSignalTest, SendAfterReceiverGoneFails) {
  auto [tx, rx] = StopSignal::create();
  EXPECT_FALSE(tx.receiver_gone());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(true));
}

}  // namespace
}  // namespace qvpn::engine
