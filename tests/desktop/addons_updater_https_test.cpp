// The updater add-on end to end on loopback: a manifest and a release served
// over HTTPS with a certificate of a test CA made here, signed with a key pair
// made here; the release is installed over a temporary AppImage, which is then
// restarted as a new process. A bad signature is refused and leaves the
// installed file untouched.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../addons/addons_support.hpp"
#include "addons_support.hpp"
#include "desktop/addons/process_addon.hpp"
#include "desktop/addons/updater_addon.hpp"
#include "platform/runtime.hpp"

namespace qvpn::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using addons::test::MinisignTestKey;
using addons::test::read_file;
using addons::test::TempDir;
using addons::test::write_file;

// Fixture shared by every test: a temp directory holding a test CA and server certificate, a
// python HTTPS server child on a loopback port, a plain listener that never answers, and a freshly
// generated signing key. settings() points an updater at that server and trusts the CA only
// through extra_ca_pem.
class UpdaterHttps : public ::testing::Test {
 protected:
  // Order matters: the certificate files must exist before start_server hands them to the script,
  // and listen_plain must run before start_server because the redirect argument embeds
  // plain_port_.
  void SetUp() override {
    const std::string d = dir_.path();
    const std::string q = " >/dev/null 2>&1";
    // Each command's output is discarded and it must exit with 0; on failure the assertion message
    // names the command that failed.
    auto sh = [&](const std::string& cmd) { ASSERT_EQ(std::system((cmd + q).c_str()), 0) << cmd; };
    // A self-signed P-256 CA with CA:TRUE and keyCertSign, so it may sign the server certificate
    // below; two days of validity is enough for a run.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
       "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=test-ca -addext basicConstraints=critical,CA:TRUE "
       "-addext keyUsage=critical,keyCertSign,cRLSign");
    write_file(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/server.key -out " +
       d + "/server.csr -subj /CN=localhost");
    // The server certificate is signed by the CA and given the SAN from ext.cnf; -CAcreateserial
    // writes the serial file into the same directory.
    sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
       "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    fs::create_directories(d + "/www/vpn");
    listen_plain();
    start_server();
  }
  // server_ stays -1 if fork never ran, and the check for a positive pid keeps kill from getting
  // -1, which would signal every process the test may signal; waitpid then reaps the child.
  void TearDown() override {
    if (plain_ >= 0) ::close(plain_);
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

  // Forks and execs the HTTPS server script with its stdout on a pipe, then reads one line. That
  // read blocks until the server prints its port, so no test starts before the server listens.
  void start_server() {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string script = std::string(QVPN_TEST_SOURCE_DIR) + "/addons_https_server.py";
    server_ = ::fork();
    // In the child, stdout becomes the pipe's write end. If execlp fails, _exit(127) closes the
    // pipe, the parent reads an empty line, and the PORT assertion fails.
    if (server_ == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      // Requests for /moved.AppImage are sent to plain http on the plain listener; /held.AppImage
      // is tied to the file "gate", which the streaming test writes to let the rest of the body
      // through.
      const std::string redirect = "/moved.AppImage=http://127.0.0.1:" + std::to_string(plain_port_) + "/r.AppImage";
      const std::string hold = "/held.AppImage=" + (dir_ / "gate");
      ::execlp("python3", "python3", script.c_str(), (dir_ / "www").c_str(), (dir_ / "server.pem").c_str(),
               (dir_ / "server.key").c_str(), "--lifetime", "90", "--log", (dir_ / "requests.log").c_str(),
               "--redirect", redirect.c_str(), "--hold", hold.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(p[1]);
    std::string line;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(p[0]);
    // rfind with position 0 is a prefix test: the line must start with "PORT ".
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    // substr(5) skips the five characters of "PORT ".
    port_ = std::stoi(line.substr(5));
  }

  // A plain http listener that answers nothing: whether the redirect's
  // target was asked for is all it tells.
  void listen_plain() {
    // Non-blocking, so the accept loop in plain_asked ends once no connection is pending instead
    // of waiting. With CLOEXEC the socket is closed in the exec'd server and in spawned programs.
    plain_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(plain_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The zero-initialised port lets the kernel choose a free port, which getsockname reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(plain_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(plain_, 4), 0);
    ASSERT_EQ(::getsockname(plain_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    plain_port_ = ntohs(a.sin_port);
  }
  // Drains every pending connection and returns true only if one of them sent a request line
  // starting "GET /r.AppImage ". Each connection gets up to one second to send data, and at most
  // 63 bytes are read into a zeroed buffer, so the string stays terminated.
  bool plain_asked() {
    bool asked = false;
    for (int c; (c = ::accept(plain_, nullptr, nullptr)) >= 0; ::close(c)) {
      // Another process may have come to this port by chance; the redirect's
      // request is what counts.
      pollfd p{c, POLLIN, 0};
      char buf[64] = {0};
      if (::poll(&p, 1, 1000) == 1 && ::read(c, buf, sizeof buf - 1) > 0)
        asked = asked || std::string(buf).rfind("GET /r.AppImage ", 0) == 0;
    }
    return asked;
  }

  // The request paths the server logged, in the order it wrote them; the result is empty if the
  // log does not exist.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Writes the release bytes under www and replaces latest.json with a manifest holding one entry,
  // for the current platform key, with the signature base64-encoded. Each call overwrites the
  // previous manifest.
  void publish(const std::string& version, const std::string& file, const std::string& bytes,
               const std::string& signature) {
    write_file(dir_ / ("www/" + file), bytes);
    json m{{"version", version},
           {"notes", "Fixes."},
           {"pub_date", "2025-03-01T12:00:00Z"},
           {"platforms",
            {{std::string(addons::current_platform_key()),
              {{"url", url("/" + file)}, {"signature", addons::test::b64(signature)}}}}}};
    write_file(dir_ / "www/vpn/latest.json", m.dump());
  }

  // A release signed as the release of that version for this platform.
  std::string signed_release(const std::string& bytes, const std::string& version) const {
    // The trusted comment is built from the version and this platform's key, so the updater can
    // compare it with the offer.
    return key_.sign(bytes, {true, addons::release_trusted_comment(version, addons::current_platform_key())});
  }

  // current_version 0.2.2 makes 0.2.3 an update. With trust=false, extra_ca_pem stays unset and
  // the test CA is unknown to both clients. release_build=false keeps the placeholder-key refusal
  // off, as the last check test shows.
  UpdaterSettings settings(const std::string& appimage, bool trust = true) {
    UpdaterSettings s = default_updater_settings();
    s.current_version = "0.2.2";
    s.endpoints = {url("/vpn/latest.json")};
    s.pubkey = key_.public_key_file();
    s.release_build = false;
    if (trust) {
      s.manifest_http.extra_ca_pem = read_file(dir_ / "ca.pem");
      s.download_http.extra_ca_pem = s.manifest_http.extra_ca_pem;
    }
    s.program = addons::ProgramFile{appimage, true, std::nullopt};
    return s;
  }

  // Dispatches op and waits up to 40 s for the answer, then folds it into one string, "ok <text>",
  // "err <text>" or "no answer", so each test compares a single value.
  std::string run(UpdaterAddon& a, const std::string& op, json args) {
    auto rec = std::make_shared<test::Recorded>();
    CommandCall c = test::make_call("updater." + op, std::move(args), rec);
    EXPECT_TRUE(a.handle(op, c));
    auto ans = test::wait_answer(rec, std::chrono::seconds(40));
    return ans ? (ans->ok ? "ok " : "err ") + test::text_of(*ans) : "no answer";
  }

  // "$$" expands to the shell's pid, which equals the spawned pid when the file is exec'd
  // directly; "$*" records the arguments after argv[0].
  static std::string release(const std::string& tag) {
    // A stand-in AppImage: records its process id, its tag and its arguments.
    return "#!/bin/sh\necho \"$$ " + tag + " $*\" > \"$QVPN_TEST_PIDFILE\"\n";
  }

  TempDir dir_;
  pid_t server_ = -1;
  int port_ = 0;
  int plain_ = -1;
  int plain_port_ = 0;
  // Generated once per fixture instance, so each test signs with a fresh key pair.
  MinisignTestKey key_ = MinisignTestKey::generate();
  Runtime rt_{2, 2};
  // A single table shared by every addon and resource a test creates.
  ResourceTable table_;
};

// The first check on a fresh table offers rid 1. The install replaces the file in place while
// keeping mode 0755 and leaving no temp file. The offer is then used up, so a second install with
// rid 1 fails.
TEST_F(UpdaterHttps, OfferedVerifiedInstalledAndRestarted) {
  const std::string appimage = dir_ / "apps/Quelmar VPN.AppImage";
  write_file(appimage, release("v1"), 0755);
  const std::string v2 = release("v2");
  publish("0.2.3", "release-0.2.3.AppImage", v2, signed_release(v2, "0.2.3"));
  UpdaterAddon addon(&rt_, table_, settings(appimage));

  const std::string offer = run(addon, "check", json::object());
  EXPECT_EQ(offer,
            R"(ok {"rid":1,"available":true,"currentVersion":"0.2.2","version":"0.2.3",)"
            R"("date":"2025-03-01T12:00:00Z","body":"Fixes."})");
  EXPECT_EQ(run(addon, "download_and_install", json::object({{"rid", 1}})), "ok null");
  EXPECT_EQ(read_file(appimage), v2);
  EXPECT_EQ(addons::test::file_mode(appimage), 0755u);
  EXPECT_EQ(addons::test::leftover_temps(dir_ / "apps"), 0);
  EXPECT_EQ(run(addon, "download_and_install", json::object({{"rid", 1}})).rfind("err No update with", 0), 0u);

  // The restart the page asks for next: the installed file, with our arguments.
  const std::string pidfile = dir_ / "pid";
  ::setenv("QVPN_TEST_PIDFILE", pidfile.c_str(), 1);
  // The first element of the argument list does not reach the script's "$*"; only --flag1 does, as
  // the expected " v2 --flag1" shows.
  auto pid = spawn_detached(
      restart_plan(addons::ProgramFile{appimage, true, std::nullopt}, {"quelmar-vpn-desktop", "--flag1"}));
  ASSERT_TRUE(pid.ok()) << pid.error();
  ::waitpid(pid.value(), nullptr, 0);
  std::ifstream in(pidfile);
  long started = 0;
  std::string rest;
  in >> started;
  std::getline(in, rest);
  // The spawned pid matches the shell's $$ and differs from this test's pid, so the new file ran
  // as its own process.
  EXPECT_EQ(started, static_cast<long>(pid.value()));
  EXPECT_NE(started, static_cast<long>(::getpid()));
  EXPECT_EQ(rest, " v2 --flag1");

  // The same version again is no update.
  publish("0.2.2", "release-0.2.2.AppImage", v2, signed_release(v2, "0.2.2"));
  // A manifest version equal to current_version is no update, so check answers null.
  EXPECT_EQ(run(addon, "check", json::object()), "ok null");
}

// An offer is an entry of the program's resource table: its id is no other
// resource's, a newer check closes the older offer, and "resources.close"
// withdraws it.
TEST_F(UpdaterHttps, OffersAreResourcesOfTheSharedTable) {
  const std::string appimage = dir_ / "Quelmar.AppImage";
  write_file(appimage, release("v1"), 0755);
  const std::string v2 = release("v2");
  publish("0.2.3", "release-0.2.3.AppImage", v2, signed_release(v2, "0.2.3"));
  // Added first, so the reader's id is taken before any offer exists.
  auto reader = table_.add(std::make_shared<Resource>(), "main");  // a page's line reader
  ASSERT_TRUE(reader.ok());
  UpdaterAddon addon(&rt_, table_, settings(appimage));
  // Returns 0 when the check answer is not an offer, after the prefix expectation has recorded the
  // failure.
  auto offer_id = [&] {
    const std::string offer = run(addon, "check", json::object());
    EXPECT_EQ(offer.rfind("ok {\"rid\":", 0), 0u) << offer;
    return offer.rfind("ok {", 0) == 0 ? json::parse(offer.substr(3))["rid"].get<std::uint64_t>() : 0;
  };
  const std::uint64_t first = offer_id();
  EXPECT_NE(first, reader.value());
  const std::uint64_t second = offer_id();
  // Two checks leave only two entries open, because the second check closed the first offer.
  EXPECT_EQ(table_.open_count(), 2u);  // the reader and the newest offer
  EXPECT_FALSE(table_.get<Resource>(first));
  // A closed offer and a resource that never was an offer get the same error.
  EXPECT_EQ(run(addon, "download", json::object({{"rid", first}})),
            "err No update with resource id " + std::to_string(first) + "; check again");
  EXPECT_EQ(run(addon, "download", json::object({{"rid", reader.value()}})),
            "err No update with resource id " + std::to_string(reader.value()) + "; check again");

  auto rec = std::make_shared<test::Recorded>();
  CommandCall c = test::make_call("resources.close", {{"rid", second}}, rec);
  // Closing through the shared table withdraws the offer, so the install below fails and the file
  // stays at v1.
  answer_resources_close(table_, c);
  ASSERT_TRUE(rec->answer && rec->answer->ok);
  EXPECT_EQ(run(addon, "download_and_install", json::object({{"rid", second}})),
            "err No update with resource id " + std::to_string(second) + "; check again");
  EXPECT_EQ(read_file(appimage), release("v1"));
  EXPECT_TRUE(table_.get<Resource>(reader.value()));
}

// For each case, a fresh addon on the same table checks and then installs; every install must be
// refused, the file must stay at v1, and no temp file may remain afterwards.
TEST_F(UpdaterHttps, BadSignaturesAreRefusedAndTheAppImageStaysAsItWas) {
  const std::string appimage = dir_ / "Quelmar.AppImage";
  write_file(appimage, release("v1"), 0755);
  const std::string v3 = release("v3");
  MinisignTestKey other = MinisignTestKey::generate();
  struct Case {
    std::string what;
    std::string signature;
  } cases[] = {
      {"signed over other bytes", signed_release(release("v2"), "0.3.0")},
      {"another key with our key id", other.sign(v3, {true, "quelmar-vpn 0.3.0 linux-x86_64", &key_})},
      {"tampered trusted comment", [&] {
         // 18 is the length of "\ntrusted comment: ", so the index lands on the comment's first
         // character; flipping it between 'x' and 'y' always changes it.
         std::string s = signed_release(v3, "0.3.0");
         auto at = s.find("\ntrusted comment: ") + 18;
         s[at] = s[at] == 'x' ? 'y' : 'x';
         return s;
       }()},
  };
  std::uint64_t rid = 0;
  for (const auto& c : cases) {
    publish("0.3.0", "release-0.3.0.AppImage", v3, c.signature);
    // A new addon for each case, so no offer carries over from the previous manifest.
    UpdaterAddon addon(&rt_, table_, settings(appimage));
    std::string offer = run(addon, "check", json::object());
    ASSERT_EQ(offer.rfind("ok {\"rid\":", 0), 0u) << c.what << ": " << offer;
    rid = json::parse(offer.substr(3))["rid"].get<std::uint64_t>();
    std::string got = run(addon, "download_and_install", json::object({{"rid", rid}}));
    EXPECT_EQ(got.rfind("err Update refused: ", 0), 0u) << c.what << ": " << got;
    EXPECT_EQ(read_file(appimage), release("v1")) << c.what;
  }
  EXPECT_EQ(addons::test::leftover_temps(dir_.path()), 0);
}

// The signature holds, but the release it signs is not the one offered: an
// older release (a rollback) or another platform's under a newer manifest
// version is refused and nothing is installed; the release signed as the
// offered version installs.
TEST_F(UpdaterHttps, ASignedReleaseOfAnotherVersionOrPlatformIsRefused) {
  const std::string appimage = dir_ / "Quelmar.AppImage";
  write_file(appimage, release("v1"), 0755);
  const std::string platform(addons::current_platform_key());
  // Picks whichever of the two keys is not the current one, so the platform always differs.
  const std::string other_platform = platform == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  const std::string old = release("old");
  struct Case {
    std::string what, comment;
    bool installs;
  } cases[] = {
      {"an older release", "quelmar-vpn 0.1.0 " + platform, false},
      {"the running release", "quelmar-vpn 0.2.2 " + platform, false},
      {"another platform's release", "quelmar-vpn 9.9.9 " + other_platform, false},
      {"no version named", "timestamp:1700000000\tfile:quelmar-vpn.AppImage\thashed", false},
      {"the offered version with a prefix", "quelmar-vpn 9.9.9 " + platform + " extra", false},
      {"the offered release", "quelmar-vpn 9.9.9 " + platform, true},
  };
  for (const auto& c : cases) {
    // The manifest always says 9.9.9, so every case is offered, and each signature is valid under
    // key_; only the trusted comment differs. The installing case is last: before it the file must
    // still be v1, which the refusal checks assert.
    publish("9.9.9", "release-9.9.9.AppImage", old, key_.sign(old, {true, c.comment}));
    UpdaterAddon addon(&rt_, table_, settings(appimage));
    std::string offer = run(addon, "check", json::object());
    ASSERT_EQ(offer.rfind("ok {\"rid\":", 0), 0u) << c.what << ": " << offer;
    const auto rid = json::parse(offer.substr(3))["rid"].get<std::uint64_t>();
    std::string got = run(addon, "download_and_install", json::object({{"rid", rid}}));
    if (c.installs) {
      EXPECT_EQ(got, "ok null") << c.what;
      EXPECT_EQ(read_file(appimage), old) << c.what;
    } else {
      // The error quotes both the signed comment and the one expected for the offer.
      EXPECT_EQ(got, "err Update refused: Update signature does not match the offered version: the release is "
                     "signed as \"" + c.comment + "\", the offer is \"quelmar-vpn 9.9.9 " + platform + "\"")
          << c.what;
      EXPECT_EQ(read_file(appimage), release("v1")) << c.what;
    }
  }
  EXPECT_EQ(addons::test::leftover_temps(dir_.path()), 0);
}

TEST_F(UpdaterHttps, AnUntrustedCertificateOrPlaceholderKeyFailsTheCheck) {
  const std::string appimage = dir_ / "Quelmar.AppImage";
  write_file(appimage, release("v1"), 0755);
  // The check is expected to fail before any signature on this release is used.
  publish("0.3.0", "r.AppImage", "x", key_.sign("x"));
  UpdaterAddon untrusted(&rt_, table_, settings(appimage, false));
  // Without the CA in extra_ca_pem the TLS check fails, and so does the whole check.
  EXPECT_EQ(run(untrusted, "check", json::object()).rfind("err Update check failed: ", 0), 0u);
  UpdaterSettings s = settings(appimage);
  s.pubkey = "PLACEHOLDER-UPDATE-PUBLIC-KEY-REPLACE-BEFORE-RELEASE";
  s.release_build = true;
  // A release build carrying that key is refused at check time, before any request is answered.
  UpdaterAddon placeholder(&rt_, table_, s);
  EXPECT_EQ(run(placeholder, "check", json::object()),
            "err Refusing to update: this release build carries the placeholder update key, not a real public key");
}

// A program started from another program's AppImage inherits its APPIMAGE
// and APPDIR: that AppImage is not this program. The update is refused
// before anything is downloaded and the other file stays as it was.
TEST_F(UpdaterHttps, AnInheritedAppImageIsNeitherDownloadedForNorReplaced) {
  // The environment names another program's AppImage and mount directory. program_file decides
  // from that env and this process's own executable whether the AppImage is this program.
  const std::string other = dir_ / "Editor.AppImage";
  write_file(other, "the editor", 0755);
  fs::create_directories(dir_ / ".mount_Editor/usr/bin");
  const std::string v2 = release("v2");
  publish("0.2.3", "release-0.2.3.AppImage", v2, signed_release(v2, "0.2.3"));
  UpdaterSettings s = settings(other);
  addons::Env env;
  env.appimage = other;
  env.appdir = dir_ / ".mount_Editor";
  s.program = addons::program_file(env, addons::own_executable());
  UpdaterAddon addon(&rt_, table_, s);
  const std::string offer = run(addon, "check", json::object());
  // The check itself still succeeds and offers rid 1; only download and install are refused.
  ASSERT_EQ(offer.rfind("ok {\"rid\":1,", 0), 0u) << offer;
  for (const char* op : {"download", "download_and_install"}) {
    EXPECT_EQ(run(addon, op, json::object({{"rid", 1}})),
              "err Cannot install the update: the program does not run as an AppImage (APPIMAGE names another "
              "program's AppImage, " + other + ")")
        << op;
  }
  EXPECT_EQ(read_file(other), "the editor");
  // The server logged only the manifest request, so no release was downloaded.
  EXPECT_EQ(requests(), std::vector<std::string>{"/vpn/latest.json"});
  EXPECT_EQ(addons::test::leftover_temps(dir_.path()), 0);
}

// A redirect to plain http is refused at the redirect: nothing is asked of
// the http address.
TEST_F(UpdaterHttps, ARedirectToPlainHttpIsNotFollowed) {
  const std::string appimage = dir_ / "Quelmar.AppImage";
  write_file(appimage, release("v1"), 0755);
  const std::string v2 = release("v2");
  publish("0.2.3", "moved.AppImage", v2, signed_release(v2, "0.2.3"));
  UpdaterSettings s = settings(appimage);
  // Bounds the download to five seconds in case the redirect is followed, since the plain listener
  // never answers.
  s.download_http.total_timeout = std::chrono::seconds(5);
  UpdaterAddon addon(&rt_, table_, s);
  ASSERT_EQ(run(addon, "check", json::object()).rfind("ok {\"rid\":1,", 0), 0u);
  EXPECT_EQ(run(addon, "download_and_install", json::object({{"rid", 1}})),
            "err Update download failed: Redirect to an unsupported protocol \"http\"");
  // No request reached the plain listener, so the redirect was refused before any connection was
  // made.
  EXPECT_FALSE(plain_asked());
  EXPECT_EQ(read_file(appimage), release("v1"));
  EXPECT_EQ(addons::test::leftover_temps(dir_.path()), 0);
}

// The release goes to a file beside the AppImage as it arrives: with the
// server holding the second half back, the first half is in that file.
TEST_F(UpdaterHttps, TheDownloadIsWrittenBesideTheAppImageAsItArrives) {
  const std::string appimage = dir_ / "apps/Quelmar.AppImage";
  write_file(appimage, release("v1"), 0755);
  // 4 << 20 adds 4194304 'x' bytes, so the body is large and split into clear halves.
  const std::string v2 = release("v2") + "#" + std::string(4 << 20, 'x') + "\n";
  publish("0.2.3", "held.AppImage", v2, signed_release(v2, "0.2.3"));
  UpdaterAddon addon(&rt_, table_, settings(appimage));
  ASSERT_EQ(run(addon, "check", json::object()).rfind("ok {\"rid\":1,", 0), 0u);

  auto rec = std::make_shared<test::Recorded>();
  CommandCall c = test::make_call("updater.download_and_install", json::object({{"rid", 1}}), rec);
  ASSERT_TRUE(addon.handle("download_and_install", c));
  auto half_on_disk = [&] {
    for (const auto& e : fs::directory_iterator(dir_ / "apps")) {
      const std::string n = e.path().filename().string();
      std::error_code ec;
      // The temp file sits beside the AppImage as ".<name>.tmp-…"; a size of exactly v2.size()/2
      // (integer division) shows the first half was written while the rest is held.
      if (n.rfind(".Quelmar.AppImage.tmp-", 0) == 0 && fs::file_size(e.path(), ec) == v2.size() / 2) return true;
    }
    return false;
  };
  bool held = false;
  // Polls every 10 ms, up to 1000 times, which is about ten seconds.
  for (int i = 0; i < 1000 && !(held = half_on_disk()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(held) << "no file beside the AppImage holds the first half while the rest is held back";
  // While the server holds the rest, the install must not have answered yet.
  EXPECT_FALSE(rec->answered());
  // Creating the gate file lets the server send the rest of the body.
  write_file(dir_ / "gate", "");
  auto ans = test::wait_answer(rec, std::chrono::seconds(40));
  ASSERT_TRUE(ans && ans->ok) << (ans ? test::text_of(*ans) : "no answer");
  EXPECT_EQ(read_file(appimage), v2);
  EXPECT_EQ(addons::test::leftover_temps(dir_ / "apps"), 0);
}

}  // namespace
}  // namespace qvpn::desktop
