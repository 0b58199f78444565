// Asset lookup, MIME types, the command grant, the configuration, the
// argument texts and the engine's configuration: everything of the desktop
// program that needs no window.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../support/files.hpp"
#include "blocks/updater.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/shell/app_info.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/commands/command_args.hpp"
#include "desktop/shell/grant.hpp"
#include "desktop/startup/app.hpp"
#include "desktop/startup/path_repair.hpp"
#include "desktop/startup/program_engine.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/addons/updater_addon.hpp"

extern const unsigned char qvpn_app_config[];
extern const std::size_t qvpn_app_config_size;

namespace qvpn::desktop {
namespace {

using nlohmann::json;

// The package-type query answers the build's stamp in lower case.
std::string lower_case(std::string s) {
  // Casting to unsigned char first keeps bytes above 127 out of the negative range, which
  // std::tolower does not accept; "RPM" becomes "rpm".
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Walks the real embedded table. Each entry must decompress through get() to exactly its recorded
// raw_size. Every path must start with '/', the form normalize_request_path gives requests.
// ASSERT_GT(3) stops a nearly empty table from passing by having nothing to check.
TEST(DesktopAssets, EveryEntryDecompressesToItsSize) {
  const AssetTable& t = embedded_assets();
  ASSERT_GT(t.size(), 3u);
  for (const auto& e : t.entries()) {
    auto bytes = t.get(e.path);
    ASSERT_TRUE(bytes) << e.path;
    EXPECT_EQ(bytes->size(), e.raw_size) << e.path;
    EXPECT_EQ(e.path[0], '/');
  }
}

// A table compressed here, so that each way serve() resolves a request has its own entry: exact
// path, an added ".html", a directory's index.html, the root, and an unknown path answered with
// /index.html.
TEST(DesktopAssets, FallbackOrder) {
  // A table of our own so that every fallback step has an entry to find.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"/about.html", "about"}, {"/docs/index.html", "docs"}, {"/flags/us.svg", "<svg/>"},
      {"/index.html", "<!doctype html>"}, {"/page", "plain"}};
  // Static because each AssetEntry holds raw pointers into packed and into the path strings of
  // files. The tables are built once per process, guarded by entries.empty(), so the pointers stay
  // valid if the test runs again.
  static std::vector<std::string> packed;
  static std::vector<AssetEntry> entries;
  if (entries.empty()) {
    packed.reserve(files.size());
    for (const auto& [p, text] : files) {
      // The buffer is sized to Brotli's worst case plus slack. n goes in as the capacity and comes
      // back as the compressed length, which resize keeps.
      std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
      std::size_t n = out.size();
      // Quality 5, default window, generic mode. A failing ASSERT returns from the test before
      // entries is filled, so a repeat builds the table again.
      ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), &n,
                                        reinterpret_cast<std::uint8_t*>(out.data())));
      out.resize(n);
      packed.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Fields: path pointer, compressed bytes, compressed length, and the uncompressed size that
      // get() is checked against.
      entries.push_back({files[i].first.c_str(),
                         reinterpret_cast<const unsigned char*>(packed[i].data()), packed[i].size(),
                         files[i].second.size()});
    }
  }
  AssetTable t(entries);
  // Each request and the path serve() must answer with. "/about" has no entry, but "/about.html"
  // does. "/docs" and "/docs/" both reach "/docs/index.html". "/no/such/file.js" falls back to
  // "/index.html".
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/flags/us.svg", "/flags/us.svg"}, {"/page", "/page"},
      {"/about", "/about.html"},          {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},     {"/", "/index.html"},
      {"/no/such/file.js", "/index.html"}, {"/index.html", "/index.html"},
  };
  // For each case the served path must match. So must the MIME type, which is that of the served
  // path, not the request. So must the decompressed bytes.
  for (const auto& c : cases) {
    auto s = t.serve(c.request);
    ASSERT_TRUE(s) << c.request;
    EXPECT_EQ(s->path, c.served) << c.request;
    EXPECT_EQ(s->mime, mime_type_for(c.served)) << c.request;
    // Looks up the source text of the served path, to compare it with what came out of
    // decompression.
    for (const auto& [p, text] : files) {
      if (p == c.served) {
        EXPECT_EQ(s->bytes, text) << c.request;
      }
    }
  }
  // With no entries even the last fallback finds nothing, so serve() answers empty instead of an
  // index page.
  AssetTable empty(std::span<const AssetEntry>{});
  EXPECT_FALSE(empty.serve("/index.html"));
}

TEST(DesktopAssets, RealTableServesThePageAndTheFlag) {
  const AssetTable& t = embedded_assets();
  auto flag = t.serve("/flags/us.svg");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->mime, "image/svg+xml");
  // rfind from position 0 can only match at the start, so this is a starts-with check.
  EXPECT_EQ(flag->bytes.rfind("<svg", 0), 0u);
  // A flag with no file of its own takes the index.html fallback, recognised here by the page
  // title.
  auto missing = t.serve("/flags/zz.svg");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->path, "/index.html");
  EXPECT_NE(missing->bytes.find("<title>Quelmar VPN</title>"), std::string::npos);
}

// The extension decides the type, in any letter case (".MJS"). ".geojson" is matched whole, not as
// ".json". A dot in a directory name ("/dir.d/noext") is not taken as an extension, and unknown
// extensions give octet-stream.
TEST(DesktopAssets, MimeTypes) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-BCGUbvmE.js", "text/javascript"},
      {"/a.MJS", "text/javascript"},
      {"/assets/index-CGNmRTKU.css", "text/css"},
      {"/maps/ne_110m_admin_0_countries.geojson", "application/geo+json"},
      {"/x.json", "application/json"},
      {"/icons/logo.svg", "image/svg+xml"},
      {"/icons/bg-blue.png", "image/png"},
      {"/assets/ajax-loader-BcnMEykj.gif", "image/gif"},
      {"/fonts/silka.ttf", "font/ttf"},
      {"/fonts/silka.woff", "font/woff"},
      {"/fonts/silka.woff2", "font/woff2"},
      {"/favicon.ico", "image/x-icon"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

// Requests as they arrive: empty becomes "/", query and fragment are cut, and valid percent
// escapes are decoded ("%73" is 's'). Malformed or truncated escapes stay as written, and a
// missing leading slash is added.
TEST(DesktopAssets, RequestPaths) {
  struct Case {
    const char* raw;
    const char* path;
  } cases[] = {{"", "/"},
               {"/", "/"},
               {"/index.html?x=1", "/index.html"},
               {"/index.html#/connect", "/index.html"},
               {"/flags/u%73.svg", "/flags/us.svg"},
               {"/bad%zz", "/bad%zz"},
               {"/end%4", "/end%4"},
               {"fonts/a.css", "/fonts/a.css"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_request_path(c.raw), c.path) << c.raw;
}

// create_app_context parses the embedded configuration. Every field is compared with a fixed
// value, so a change to that configuration must be mirrored here.
TEST(DesktopConfig, ContextHoldsTheConfiguration) {
  auto r = create_app_context();
  ASSERT_TRUE(r) << r.error();
  const AppContext& c = r.value();
  EXPECT_EQ(c.product_name, "Quelmar VPN");
  EXPECT_EQ(c.version, "0.2.2");
  EXPECT_EQ(c.identifier, "org.quelmarsecurity.vpn.desktop");
  EXPECT_EQ(c.package.name, "Quelmar VPN");
  EXPECT_EQ(addons::to_string(c.package.version), "0.2.2");
  EXPECT_EQ(c.package.authors, "Quelmar Security");
  EXPECT_EQ(c.package.description, "Quelmar VPN Desktop");
  EXPECT_EQ(c.package.package_name, "quelmar-vpn-desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quelmar VPN");
  EXPECT_EQ(w.width, 312);
  EXPECT_EQ(w.height, 640);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.devtools);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.dev_url, "http://127.0.0.1:5176");
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_NE(c.updater.endpoints[0].find("/vpn/latest.json"), std::string::npos);
  // The build decides what the updater should hold. With no test endpoint compiled in, the
  // configuration's placeholder key is expected. Otherwise the endpoint must be that one and the
  // key must pass usable_update_key.
  if (std::string_view(QVPN_TEST_UPDATE_ENDPOINT).empty()) {
    EXPECT_EQ(c.updater.pubkey, "PLACEHOLDER-UPDATE-PUBLIC-KEY-REPLACE-BEFORE-RELEASE");
  } else {
    // A demonstration build: its own endpoint and a key the updater can use.
    EXPECT_EQ(c.updater.endpoints[0], QVPN_TEST_UPDATE_ENDPOINT);
    EXPECT_TRUE(addons::usable_update_key(c.updater.pubkey, false).ok()) << c.updater.pubkey;
  }
  ASSERT_EQ(c.grant.capabilities.size(), 1u);
  EXPECT_EQ(c.grant.capabilities[0].identifier, "main-capability");
  // The number of entries across the capability's permissions. It changes whenever the
  // configuration grants or drops a command.
  EXPECT_EQ(c.grant.entry_count(), 134u);
  EXPECT_EQ(c.icon.width, 32);
  EXPECT_EQ(c.icon.height, 32);
  EXPECT_NE(c.assets, nullptr);
}

// The configuration's "version" is the program's one version: the package
// information and the updater take it from there, so a release that bumps it
// no longer offers itself as an update.
TEST(DesktopConfig, TheOneVersionComesFromTheConfiguration) {
  // Built from pointer and size, so the embedded bytes need no terminator. Each loop turn parses a
  // fresh copy and changes only "version".
  const std::string text(reinterpret_cast<const char*>(qvpn_app_config), qvpn_app_config_size);
  // For a plain and a pre-release version, the context, the package version and the updater
  // settings must all carry it. A manifest offering that same version must yield no update:
  // select_update answers with an empty optional.
  for (const std::string version : {"0.2.3", "1.0.0-rc.1"}) {
    json j = json::parse(text);
    j["version"] = version;
    auto c = app_context_from_json(j.dump());
    ASSERT_TRUE(c) << version << ": " << c.error();
    EXPECT_EQ(c->version, version);
    EXPECT_EQ(addons::to_string(c->package.version), version);
    // Default settings let updater_settings_for fill the current version, endpoints and key from
    // the context.
    const UpdaterSettings s = updater_settings_for(c.value(), UpdaterSettings{});
    EXPECT_EQ(s.current_version, version);
    EXPECT_EQ(s.endpoints, c->updater.endpoints);
    EXPECT_EQ(s.pubkey, c->updater.pubkey);
    // A manifest with the running version and an empty platforms object. It must parse, and
    // select_update must decline because the offer equals the running version.
    auto manifest = addons::parse_update_manifest(
        json{{"version", version}, {"platforms", json::object()}}.dump(), addons::current_platform_key());
    ASSERT_TRUE(manifest) << manifest.error();
    auto offer = addons::select_update(manifest.value(), s.current_version);
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_FALSE(offer.value()) << version;
  }
  // Versions app_context_from_json must reject: empty, two parts, a "v" prefix, a leading zero.
  for (const char* bad : {"", "1.2", "v0.2.2", "01.2.3", "0.2"}) {
    json j = json::parse(text);
    j["version"] = bad;
    EXPECT_FALSE(app_context_from_json(j.dump())) << bad;
  }
  // Settings a test gave its add-on stay as they are.
  auto c = create_app_context();
  ASSERT_TRUE(c);
  // A current_version the caller already set is kept, not replaced by the configuration's.
  UpdaterSettings given;
  given.current_version = "9.0.0";
  EXPECT_EQ(updater_settings_for(c.value(), given).current_version, "9.0.0");
}

// answer_app_family returns whether it took the command. If it did, the Responder must already
// have received a successful answer whose JSON matches. If not, the responder must still be
// pending so another handler can answer.
TEST(DesktopAppFamily, NameVersionIdentifierPackageTypeShellVersion) {
  auto ctx = create_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  struct Case {
    const char* command;
    bool taken;
    std::string answer;  // the result's JSON, or the error text
  } cases[] = {
      {"app.name", true, "\"Quelmar VPN\""},
      {"app.version", true, "\"0.2.2\""},
      {"app.identifier", true, "\"org.quelmarsecurity.vpn.desktop\""},
      // The build's stamp, in lower case.
      {"app.package_type", true, "\"" + lower_case(QVPN_TEST_PACKAGE_TYPE_STAMP) + "\""},
      {"app.shell_version", true, "\"" + std::string(kShellVersion) + "\""},
      {"app.names", false, ""},
      {"name", false, ""},
      {"event.listen", false, ""},
  };
  for (const auto& c : cases) {
    std::optional<Answer> got;
    // The responder stores into got, so a command that was taken but never answered shows up as
    // got being empty.
    CommandCall call{c.command, json::object(), "main", Responder([&](Answer a) { got = std::move(a); })};
    ASSERT_EQ(answer_app_family(ctx.value(), call), c.taken) << c.command;
    if (!c.taken) {
      EXPECT_TRUE(call.responder.pending()) << c.command;
      continue;
    }
    ASSERT_TRUE(got) << c.command;
    EXPECT_TRUE(got->ok) << c.command << ": " << got->error;
    // Successes are compared as dumped JSON, which is why the expected strings carry their quotes.
    EXPECT_EQ(got->ok ? got->value.dump() : got->error, c.answer) << c.command;
  }
  // kShellVersion must itself parse as a semantic version.
  EXPECT_TRUE(addons::parse_semver(kShellVersion));
}

// Only the upper-case stamps "RPM" and "DEB" map to a type. Lower case, too short, too long and
// unknown stamps all give the same error text.
TEST(DesktopAppFamily, PackageTypeStamps) {
  EXPECT_EQ(package_type_stamp(), QVPN_TEST_PACKAGE_TYPE_STAMP);
  EXPECT_EQ(package_type_for_stamp("RPM").value(), "rpm");
  EXPECT_EQ(package_type_for_stamp("DEB").value(), "deb");
  for (const char* bad : {"", "rpm", "RP", "RPMX", "XYZ"}) {
    auto r = package_type_for_stamp(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "the package type of this build is unknown");
  }
}

// Extracts the .qvpn_package_type section of the running test binary, reached through
// /proc/<pid>/exe, with objcopy into a per-process file. Needs objcopy on PATH and a Linux /proc.
TEST(DesktopAppFamily, TheStampIsASectionOfTheExecutable) {
  // Where the packaging step finds the three letters to rewrite them.
  const std::string out = ::testing::TempDir() + "qvpn-package-type-" + std::to_string(::getpid());
  const std::string cmd = "objcopy -O binary --only-section=.qvpn_package_type /proc/" +
                          std::to_string(::getpid()) + "/exe " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string bytes = qvpn::testing::read_file(out);
  std::remove(out.c_str());
  // Four bytes: the three stamp letters and the terminating NUL.
  EXPECT_EQ(bytes.substr(0, 4), std::string(QVPN_TEST_PACKAGE_TYPE_STAMP) + '\0');
}

// command_permitted takes the grant, command, window label, and whether the call came from the
// program's own origin. Every command needs the own origin and the label "main". Commands and
// labels match case-sensitively. Commands outside the capability, such as "webview.print" or
// "shell.execute", are refused even on main.
TEST(DesktopGrant, Table) {
  auto ctx = create_app_context();
  ASSERT_TRUE(ctx);
  const CommandGrant& g = ctx.value().grant;
  struct Case {
    const char* command;
    const char* label;
    bool own;
    bool allowed;
  } cases[] = {
      {"store.get", "main", true, true},
      {"store.get", "main", false, false},
      {"store.get", "second", true, false},
      {"autostart.is_enabled", "main", true, true},
      {"autostart.enable", "main", true, true},
      {"event.listen", "main", true, true},
      {"event.listen", "second", true, false},
      {"updater.download_and_install", "main", true, true},
      {"os.platform", "main", true, true},
      {"webview.print", "main", true, false},
      {"image.new", "main", true, false},
      {"shell.execute", "main", true, false},
      {"fs.scope", "main", true, false},
      {"", "main", true, false},
      {"Store.get", "main", true, false},
      {"vpn_status", "main", true, true},
      {"vpn_status", "main", false, false},
      {"vpn_status", "second", true, false},
      {"vpn_status", "Main", true, false},
      {"chmod_exec", "main", true, true},
      {"install_appimage_linux", "second", true, false},
      {"VPN_STATUS", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_permitted(g, c.command, c.label, c.own), c.allowed)
        << c.command << " / " << c.label << " / " << c.own;
  }
  // An empty grant still permits the program's own commands such as vpn_connect, but not
  // store.get, which only a capability can grant.
  CommandGrant none;
  EXPECT_FALSE(command_permitted(none, "store.get", "main", true));
  EXPECT_TRUE(command_permitted(none, "vpn_connect", "main", true));
  // Known: the program's own commands and whatever a capability names.
  EXPECT_TRUE(command_known(none, "vpn_status"));
  EXPECT_TRUE(command_known(none, "read_secret"));
  EXPECT_FALSE(command_known(none, "Vpn_Status"));
  EXPECT_FALSE(command_known(none, "store.get"));
  EXPECT_TRUE(command_known(g, "store.get"));
}

// is_app_uri accepts only the qvpn scheme with the host exactly "app", with or without a path,
// fragment or query. navigation_verdict allows those plus about:blank and about:srcdoc. It refuses
// other schemes, the dev server address and the empty string.
TEST(DesktopShell, OriginsAndNavigation) {
  struct Case {
    const char* uri;
    bool own;
    bool navigable;
  } cases[] = {
      {"qvpn://app/index.html", true, true},
      {"qvpn://app", true, true},
      {"qvpn://app/#/connect", true, true},
      {"qvpn://app?x", true, true},
      {"qvpn://apps/index.html", false, false},
      {"qvpn://app.evil/index.html", false, false},
      {"qvpn://other/index.html", false, false},
      {"https://app/index.html", false, false},
      {"http://127.0.0.1:5176/", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"file:///etc/passwd", false, false},
      {"data:text/html,x", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_uri(c.uri), c.own) << c.uri;
    EXPECT_EQ(navigation_verdict(c.uri) == NavigationVerdict::Allow, c.navigable) << c.uri;
  }
  // Only http and https count as web addresses; mailto and the program's own scheme do not.
  EXPECT_TRUE(is_web_address("https://x/"));
  EXPECT_TRUE(is_web_address("http://x/"));
  EXPECT_FALSE(is_web_address("mailto:x@y"));
  EXPECT_FALSE(is_web_address("qvpn://app/"));
}

// Errors follow one pattern: the key and the command, then either the missing key or the JSON type
// found. Examples are integer `5`, floating point `1.5`, null, and boolean `true`; arrays are
// called "sequence" and objects "map".
TEST(DesktopArgs, StringArguments) {
  struct Case {
    json args;
    const char* key;
    bool ok;
    const char* text;  // value or error
  } cases[] = {
      {json{{"configPath", "a"}}, "configPath", true, "a"},
      {json::object(), "configPath", false,
       "invalid args `configPath` for command `vpn_connect`: command vpn_connect missing required "
       "key configPath"},
      {json{{"configPath", 5}}, "configPath", false,
       "invalid args `configPath` for command `vpn_connect`: invalid type: integer `5`, expected a "
       "string"},
      {json{{"password", nullptr}}, "password", false,
       "invalid args `password` for command `vpn_connect`: invalid type: null, expected a string"},
      {json{{"username", true}}, "username", false,
       "invalid args `username` for command `vpn_connect`: invalid type: boolean `true`, expected "
       "a string"},
      {json{{"username", 1.5}}, "username", false,
       "invalid args `username` for command `vpn_connect`: invalid type: floating point `1.5`, "
       "expected a string"},
      {json{{"username", json::array()}}, "username", false,
       "invalid args `username` for command `vpn_connect`: invalid type: sequence, expected a "
       "string"},
      {json{{"username", json::object()}}, "username", false,
       "invalid args `username` for command `vpn_connect`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = arg_string(c.args, c.key, "vpn_connect");
    ASSERT_EQ(r.ok(), c.ok) << c.args.dump();
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text) << c.args.dump();
  }
}

// "args" is accepted in two forms. One is an object with a required boolean "enabled" and an
// optional "config_path" or "configPath"; null counts as absent and unknown fields are ignored.
// The other is an exactly two-element array [enabled, path or null]. Giving both spellings is a
// duplicate field. A short array names the expected count; a long one asks for fewer elements.
TEST(DesktopArgs, KillSwitchArgsForms) {
  using O = std::optional<std::string>;
  struct Case {
    const char* args;  // the whole arguments object
    bool ok;
    // The enabled flag and the optional path, compared as a whole with the parsed result.
    KillSwitchArgs value;
    const char* error;
  } cases[] = {
      {R"({"args":{"enabled":true}})", true, {true, O()}, ""},
      {R"({"args":{"enabled":false,"config_path":"/p"}})", true, {false, O("/p")}, ""},
      {R"({"args":{"enabled":true,"configPath":"/p"}})", true, {true, O("/p")}, ""},
      {R"({"args":{"enabled":true,"config_path":null}})", true, {true, O()}, ""},
      {R"({"args":{"enabled":true,"other":1}})", true, {true, O()}, ""},
      {R"({"args":[false,null]})", true, {false, O()}, ""},
      {R"({"args":[true,"/p"]})", true, {true, O("/p")}, ""},
      {R"({})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: command vpn_set_kill_switch missing required key args"},
      {R"({"args":null})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid type: null, expected struct KillSwitchArgs"},
      {R"({"args":3})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid type: integer `3`, expected struct KillSwitchArgs"},
      {R"({"args":"on"})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid type: string \"on\", expected struct KillSwitchArgs"},
      {R"({"args":[false]})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid length 1, expected struct KillSwitchArgs with 2 elements"},
      {R"({"args":[]})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid length 0, expected struct KillSwitchArgs with 2 elements"},
      {R"({"args":[false,null,1]})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid length 3, expected fewer elements in array"},
      {R"({"args":["yes",null]})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid type: string \"yes\", expected a boolean"},
      {R"({"args":[true,7]})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid type: integer `7`, expected a string"},
      {R"({"args":{}})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: missing field `enabled`"},
      {R"({"args":{"config_path":"/p"}})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: missing field `enabled`"},
      {R"({"args":{"enabled":"true"}})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid type: string \"true\", expected a boolean"},
      {R"({"args":{"enabled":true,"config_path":"/a","configPath":"/b"}})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: duplicate field `config_path`"},
      {R"({"args":{"enabled":true,"config_path":1}})", false, {}, "invalid args `args` for command `vpn_set_kill_switch`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = arg_kill_switch(json::parse(c.args), "vpn_set_kill_switch");
    ASSERT_EQ(r.ok(), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value) << c.args;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.args;
    }
  }
}

// The dump keeps the struct's field order instead of sorting keys, with no spaces. The default
// value is the answer for platforms that need no Windows setup.
TEST(DesktopArgs, WindowsSetupStatusIsCompactInFieldOrder) {
  EXPECT_EQ(to_json(WindowsSetupStatus{}).dump(),
            R"({"supported":false,"ready":true,"openvpn_installed":true,"helper_running":true,)"
            R"("message":"Windows setup is not required on this platform."})");
}

// Only a PATH line between a start and an end marker counts. Text before the markers is ignored,
// even a PATH line there. A trailing "\r" is dropped, and the last complete pair wins. Names that
// merely end in PATH, an empty value, and a start marker with no end all give nothing.
TEST(DesktopPathRepair, MarkedOutput) {
  const std::string b(kPathStartMarker), e(kPathEndMarker);
  struct Case {
    std::string out;
    std::optional<std::string> path;
  } cases[] = {
      {"\n" + b + "\nHOME=/root\nPATH=/usr/bin:/bin\nX=1\n" + e + "\n", "/usr/bin:/bin"},
      {"Welcome!\nPATH=/fake\n\n" + b + "\nPATH=/real\r\n" + e + "\n", "/real"},
      {"\n" + b + "\nPATH=/old\n" + e + "\n" + b + "\nPATH=/new\n" + e, "/new"},
      {"\n" + b + "\nXPATH=/no\nMYPATH=/no\n" + e, std::nullopt},
      {"\n" + b + "\nPATH=\n" + e, std::nullopt},
      {"PATH=/usr/bin\n", std::nullopt},
      {"\n" + b + "\nPATH=/usr/bin\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_marked_path(c.out), c.path) << c.out;
}

// The resource directory is the parent of the executable path given, and absent for an empty path.
// The probe endpoint is the one the build names. Every other field keeps the EngineConfig default.
TEST(DesktopEngineConfig, TheProgramProbesTheEndpointItsBuildNames) {
  const auto cfg = program_engine_config("/opt/quelmar-vpn/quelmar-vpn-desktop");
  EXPECT_EQ(cfg.probe_host + ":" + std::to_string(cfg.probe_port), QVPN_TEST_PROBE_ENDPOINT);
  EXPECT_EQ(cfg.resource_dir, "/opt/quelmar-vpn");
  // Everything else is the engine's own.
  const engine::EngineConfig defaults;
  EXPECT_EQ(cfg.probe_timeout, defaults.probe_timeout);
  EXPECT_EQ(cfg.helper_path, defaults.helper_path);
  EXPECT_EQ(cfg.openvpn_system_path, defaults.openvpn_system_path);
  EXPECT_EQ(program_engine_config({}).resource_dir, std::nullopt);
}

}  // namespace
}  // namespace qvpn::desktop
