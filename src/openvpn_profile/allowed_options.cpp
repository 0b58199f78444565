#include "allowed_options.hpp"

#include "profile_reader.hpp"

namespace qvpn::openvpn_profile {

namespace {

enum class Rule {
  AsIs,            // any arguments; no inline block
  AsIsOrInline,    // the same, or its value as an inline block
  NoFileOrInline,  // no argument, or an inline block: an argument names a file
  KeyMaterial,     // an inline block, or a file where the program allows key files
  HttpProxy,       // its third argument names a file unless it is "auto" or "auto-nct"
  SocksProxy,      // its third argument names a file
  KeyFolder,       // names the folder relative key files are read from: only where key files may be read
};

struct Allowed {
  std::string_view name;
  Rule rule;
};

// Read from OpenVPN 2.6.14 (the manual of Debian's openvpn 2.6.14 and the
// option parser, add_option() in options.c, of the 2.6 release): each
// option's arguments, whether it reads or writes a file, and whether it runs
// a program. None of these runs anything; the file each reads is named in
// its rule.
constexpr Allowed kAllowed[] = {
    // Connection.
    {"client", Rule::AsIs},
    {"tls-client", Rule::AsIs},
    {"pull", Rule::AsIs},
    {"dev", Rule::AsIs},
    {"dev-type", Rule::AsIs},
    {"topology", Rule::AsIs},
    {"tun-ipv6", Rule::AsIs},
    {"proto", Rule::AsIs},
    {"remote", Rule::AsIs},
    {"port", Rule::AsIs},
    {"rport", Rule::AsIs},
    {"lport", Rule::AsIs},
    {"local", Rule::AsIs},
    {"bind", Rule::AsIs},
    {"nobind", Rule::AsIs},
    {"float", Rule::AsIs},
    {"remote-random", Rule::AsIs},
    {"remote-random-hostname", Rule::AsIs},
    {"resolv-retry", Rule::AsIs},
    {"connect-retry", Rule::AsIs},
    {"connect-retry-max", Rule::AsIs},
    {"connect-timeout", Rule::AsIs},
    {"server-poll-timeout", Rule::AsIs},
    {"inactive", Rule::AsIs},
    {"explicit-exit-notify", Rule::AsIs},
    {"ifconfig", Rule::AsIs},
    {"http-proxy", Rule::HttpProxy},
    {"http-proxy-user-pass", Rule::NoFileOrInline},
    {"http-proxy-option", Rule::AsIs},
    {"http-proxy-retry", Rule::AsIs},
    {"socks-proxy", Rule::SocksProxy},
    {"socks-proxy-retry", Rule::AsIs},
    // TLS and ciphers.
    {"remote-cert-tls", Rule::AsIs},
    {"remote-cert-ku", Rule::AsIs},
    {"remote-cert-eku", Rule::AsIs},
    {"ns-cert-type", Rule::AsIs},
    {"verify-x509-name", Rule::AsIs},
    {"peer-fingerprint", Rule::AsIsOrInline},
    {"tls-version-min", Rule::AsIs},
    {"tls-version-max", Rule::AsIs},
    {"tls-cipher", Rule::AsIs},
    {"tls-ciphersuites", Rule::AsIs},
    {"tls-groups", Rule::AsIs},
    {"tls-cert-profile", Rule::AsIs},
    {"ecdh-curve", Rule::AsIs},
    {"cipher", Rule::AsIs},
    {"data-ciphers", Rule::AsIs},
    {"data-ciphers-fallback", Rule::AsIs},
    {"ncp-ciphers", Rule::AsIs},
    {"auth", Rule::AsIs},
    {"key-direction", Rule::AsIs},
    {"reneg-sec", Rule::AsIs},
    {"reneg-bytes", Rule::AsIs},
    {"reneg-pkts", Rule::AsIs},
    {"tls-timeout", Rule::AsIs},
    {"hand-window", Rule::AsIs},
    {"tran-window", Rule::AsIs},
    {"replay-window", Rule::AsIs},
    {"mute-replay-warnings", Rule::AsIs},
    // Key material: read by OpenVPN, never written.
    {"ca", Rule::KeyMaterial},
    {"cert", Rule::KeyMaterial},
    {"key", Rule::KeyMaterial},
    {"extra-certs", Rule::KeyMaterial},
    {"pkcs12", Rule::KeyMaterial},
    {"tls-auth", Rule::KeyMaterial},
    {"tls-crypt", Rule::KeyMaterial},
    {"tls-crypt-v2", Rule::KeyMaterial},
    {"secret", Rule::KeyMaterial},
    {"crl-verify", Rule::KeyMaterial},
    {"dh", Rule::KeyMaterial},
    // Link.
    {"tun-mtu", Rule::AsIs},
    {"tun-mtu-extra", Rule::AsIs},
    {"link-mtu", Rule::AsIs},
    {"mssfix", Rule::AsIs},
    {"fragment", Rule::AsIs},
    {"mtu-disc", Rule::AsIs},
    {"sndbuf", Rule::AsIs},
    {"rcvbuf", Rule::AsIs},
    {"fast-io", Rule::AsIs},
    {"disable-dco", Rule::AsIs},
    {"compress", Rule::AsIs},
    {"comp-lzo", Rule::AsIs},
    {"comp-noadapt", Rule::AsIs},
    {"allow-compression", Rule::AsIs},
    {"ping", Rule::AsIs},
    {"ping-restart", Rule::AsIs},
    {"ping-exit", Rule::AsIs},
    {"ping-timer-rem", Rule::AsIs},
    {"keepalive", Rule::AsIs},
    {"persist-key", Rule::AsIs},
    {"persist-tun", Rule::AsIs},
    {"persist-local-ip", Rule::AsIs},
    {"persist-remote-ip", Rule::AsIs},
    // Pulled settings and routes.
    {"pull-filter", Rule::AsIs},
    {"route", Rule::AsIs},
    {"route-ipv6", Rule::AsIs},
    {"route-gateway", Rule::AsIs},
    {"route-metric", Rule::AsIs},
    {"route-nopull", Rule::AsIs},
    {"route-delay", Rule::AsIs},
    {"redirect-gateway", Rule::AsIs},
    {"redirect-private", Rule::AsIs},
    {"block-ipv6", Rule::AsIs},
    {"dhcp-option", Rule::AsIs},
    {"dns", Rule::AsIs},
    {"block-outside-dns", Rule::AsIs},
    // Identity and housekeeping. "setenv opt" never reaches the table (the
    // reader looks through it); other variables go into the environment of
    // the scripts (none can run) and of the programs OpenVPN runs itself to
    // set up routes. "cd" moves where relative key files are read from, and
    // OpenVPN enters that folder with its own rights as it reads the line.
    {"auth-user-pass", Rule::NoFileOrInline},
    {"auth-nocache", Rule::AsIs},
    {"auth-retry", Rule::AsIs},
    {"push-peer-info", Rule::AsIs},
    {"setenv", Rule::AsIs},
    {"setenv-safe", Rule::AsIs},
    {"script-security", Rule::AsIs},
    {"verb", Rule::AsIs},
    {"mute", Rule::AsIs},
    {"user", Rule::AsIs},
    {"group", Rule::AsIs},
    {"cd", Rule::KeyFolder},
    {"ignore-unknown-option", Rule::AsIs},
};

// Texts of the directives refused before the table existed, kept for the
// names they cover: they say what the directive would have done. OpenVPN
// matches names exactly; these match in any letter case all the same.
constexpr std::string_view kRunsCode = "would run a program or load code.";
constexpr std::string_view kDetaches = "would take OpenVPN out of the program's supervision.";
constexpr std::string_view kSendsOutputAway = "would send OpenVPN's output away from the program.";
constexpr std::string_view kWritesFiles = "would make OpenVPN write a file of its own.";
constexpr std::string_view kOpensControlPort = "would open a control port outside the program.";

struct Named {
  std::string_view name;
  std::string_view why;
};
constexpr Named kNamedRefusals[] = {
    {"up", kRunsCode},
    {"down", kRunsCode},
    {"route-up", kRunsCode},
    {"route-pre-down", kRunsCode},
    {"ipchange", kRunsCode},
    {"tls-verify", kRunsCode},
    {"auth-user-pass-verify", kRunsCode},
    {"client-connect", kRunsCode},
    {"client-disconnect", kRunsCode},
    {"client-crresponse", kRunsCode},
    {"learn-address", kRunsCode},
    {"tls-crypt-v2-verify", kRunsCode},
    {"plugin", kRunsCode},
    {"iproute", kRunsCode},
    {"config", kRunsCode},
    {"providers", kRunsCode},
    {"engine", kRunsCode},
    {"pkcs11-providers", kRunsCode},
    {"daemon", kDetaches},
    {"inetd", kDetaches},
    {"log", kSendsOutputAway},
    {"log-append", kSendsOutputAway},
    {"syslog", kSendsOutputAway},
    {"writepid", kWritesFiles},
    {"status", kWritesFiles},
    {"management", kOpensControlPort},
};

std::string prefix() { return "Refusing OpenVPN profile: "; }

std::string refusal(const Directive& d, std::string_view what) {
  return prefix() + "the directive \"" + d.name + "\" on line " + std::to_string(d.line) + " " +
         std::string(what);
}

std::optional<std::string> names_a_file(const Directive& d) {
  return refusal(d, "names a file, which is not allowed.");
}

std::optional<std::string> directive_refusal(const Directive& d, KeyFiles key_files) {
  const Allowed* allowed = nullptr;
  for (const auto& a : kAllowed)
    if (d.name == a.name) allowed = &a;
  if (!allowed) {
    // The table alone decides; the older texts only say why, for the names they cover.
    for (const auto& n : kNamedRefusals)
      if (same_letters(d.name, n.name))
        return prefix() + "the directive \"" + std::string(n.name) + "\" " + std::string(n.why);
    return refusal(d, "is not allowed.");
  }

  const bool may_be_inline = allowed->rule == Rule::AsIsOrInline ||
                             allowed->rule == Rule::NoFileOrInline ||
                             allowed->rule == Rule::KeyMaterial;
  if (d.inline_block) {
    if (may_be_inline) return std::nullopt;
    return refusal(d, "is not allowed as an inline block.");
  }
  switch (allowed->rule) {
    case Rule::AsIs:
    case Rule::AsIsOrInline:
      return std::nullopt;
    case Rule::NoFileOrInline:
      if (!d.args.empty()) return names_a_file(d);
      return std::nullopt;
    case Rule::KeyMaterial:
      if (key_files == KeyFiles::InlineOnly && !d.args.empty())
        return refusal(d, "names a file; its key material must be inline.");
      return std::nullopt;
    case Rule::HttpProxy:
      if (d.args.size() >= 3 && d.args[2] != "auto" && d.args[2] != "auto-nct") return names_a_file(d);
      return std::nullopt;
    case Rule::SocksProxy:
      if (d.args.size() >= 3) return names_a_file(d);
      return std::nullopt;
    case Rule::KeyFolder:
      if (key_files == KeyFiles::InlineOnly) return refusal(d, "names a folder, which is not allowed.");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> profile_refusal(std::string_view profile_text, KeyFiles key_files) {
  const Profile profile = read_profile(profile_text);
  for (const auto& d : profile.directives)
    if (auto refused = directive_refusal(d, key_files)) return refused;
  if (profile.unreadable)
    return prefix() + "line " + std::to_string(profile.unreadable->line) +
           " cannot be read safely: " + profile.unreadable->why + ".";
  return std::nullopt;
}

}  // namespace qvpn::openvpn_profile
