/*
 * Turns the configuration text compiled into the program into an AppContext. app_context_from_json
 * parses and checks the JSON. create_app_context feeds it the embedded bytes, then adds the
 * embedded asset table and the window icon. A missing field, or a field of the wrong type, ends in
 * an error rather than a default.
 */
#include "desktop/shell/app_config.hpp"

#include <nlohmann/json.hpp>


extern const unsigned char qvpn_app_config[];
extern const std::size_t qvpn_app_config_size;
extern const unsigned char qvpn_window_icon_rgba[];
extern const std::size_t qvpn_window_icon_rgba_size;

namespace qvpn::desktop {

Result<AppContext> app_context_from_json(std::string_view json_text) {
  using nlohmann::json;
  // Parses without exceptions: a syntax error yields a discarded value, which is checked next,
  // instead of throwing.
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("the application configuration is not JSON");
  try {
    AppContext c;
    // at() throws for a missing key and get() for a wrong type; both land in the json::exception
    // handler below and are reported as "incomplete".
    c.product_name = j.at("product_name").get<std::string>();
    c.version = j.at("version").get<std::string>();
    c.identifier = j.at("identifier").get<std::string>();
    const auto& pk = j.at("package");
    c.package.name = pk.at("name").get<std::string>();
    // A leading "v" is for published manifests, not for the program's own version.
    auto ver = addons::parse_semver(c.version);
    // front() is reached only after parse_semver succeeded, so it never reads an empty string;
    // "1.2.3" passes, while "v1.2.3" is refused here whatever parse_semver makes of it.
    if (!ver || c.version.front() == 'v') return Err("the version is not a semantic version: " + c.version);
    c.package.version = std::move(*ver);
    c.package.authors = pk.at("authors").get<std::string>();
    c.package.description = pk.at("description").get<std::string>();
    c.package.package_name = pk.at("package_name").get<std::string>();
    for (const auto& w : j.at("windows")) {
      WindowConfig wc;
      wc.label = w.at("label").get<std::string>();
      wc.url = w.at("url").get<std::string>();
      wc.title = w.at("title").get<std::string>();
      wc.width = w.at("width").get<int>();
      wc.height = w.at("height").get<int>();
      wc.resizable = w.at("resizable").get<bool>();
      wc.devtools = w.at("devtools").get<bool>();
      c.windows.push_back(std::move(wc));
    }
    const auto& b = j.at("build");
    c.frontend_dist = b.at("frontend_dist").get<std::string>();
    c.dev_url = b.at("dev_url").get<std::string>();
    c.bundle_icons = b.at("bundle_icons").get<std::vector<std::string>>();
    const auto& u = j.at("updater");
    c.updater.endpoints = u.at("endpoints").get<std::vector<std::string>>();
    c.updater.pubkey = u.at("pubkey").get<std::string>();
    for (const auto& cap : j.at("capabilities")) {
      Capability cc;
      cc.identifier = cap.at("identifier").get<std::string>();
      cc.windows = cap.at("windows").get<std::vector<std::string>>();
      cc.local = cap.at("local").get<bool>();
      for (const auto& a : cap.at("allow")) cc.allow.insert(a.get<std::string>());
      c.grant.capabilities.push_back(std::move(cc));
    }
    return c;
  } catch (const json::exception& e) {
    return Err(std::string("the application configuration is incomplete: ") + e.what());
  }
}

Result<AppContext> create_app_context() {
  auto r = app_context_from_json(std::string_view(
      reinterpret_cast<const char*>(qvpn_app_config), qvpn_app_config_size));
  if (!r) return r;
  AppContext c = std::move(r).value();
  c.assets = &embedded_assets();
  // The icon must be exactly 32 by 32 RGBA pixels, 32 * 32 * 4 = 4096 bytes; a configuration error
  // is returned before this check is reached.
  if (qvpn_window_icon_rgba_size != 32 * 32 * 4) return Err("the window icon has the wrong size");
  c.icon = WindowIcon{qvpn_window_icon_rgba, 32, 32};
  return c;
}

}  // namespace qvpn::desktop
