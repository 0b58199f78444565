#include "allowed_options.hpp"

#include <cstddef>
#include <vector>

#include "profile_reader.hpp"
#include "value_forms.hpp"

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
  // Where OpenVPN runs as LocalSystem, what reaches the programs it runs:
  Setenv,      // only a variable that no program reads
  DhcpOption,  // only a known kind, its value in that kind's form
  Dns,         // only a known setting, domain names and addresses in their forms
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
    {"dhcp-option", Rule::DhcpOption},
    {"dns", Rule::Dns},
    {"block-outside-dns", Rule::AsIs},
    // Identity and housekeeping. "setenv opt" never reaches the table (the
    // reader looks through it); other variables go into the environment of
    // the scripts (none can run) and of the programs OpenVPN runs itself to
    // set up routes and the adapter. "setenv-safe" puts "OPENVPN_" before
    // every name it sets (OpenVPN keeps only its letters, digits and "_"), a
    // prefix none of those programs reads, and a server may push it anyway.
    // "cd" moves where relative key files are read from, and OpenVPN enters
    // that folder with its own rights as it reads the line.
    {"auth-user-pass", Rule::NoFileOrInline},
    {"auth-nocache", Rule::AsIs},
    {"auth-retry", Rule::AsIs},
    {"push-peer-info", Rule::AsIs},
    {"setenv", Rule::Setenv},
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

// Variables "setenv" may set where OpenVPN runs as LocalSystem. OpenVPN on
// Windows hands every variable it sets to route.exe, netsh, PowerShell and
// the other programs it runs with its rights, and names such as PATH,
// COMSPEC or COR_PROFILER_PATH choose what those load. These are read by no
// program: peer information that OpenVPN sends to the server
// ("push-peer-info": UV_ and a name, IV_GUI_VER, IV_PLAT_VER, IV_SSO); the
// names OpenVPN reads as switches of its own (FORWARD_COMPATIBLE,
// PUSH_PEER_INFO, REMOTE_RANDOM_HOSTNAME, SERVER_POLL_TIMEOUT); and
// CLIENT_CERT, which providers' profiles carry for other clients. Names are
// matched exactly as written.
constexpr std::string_view kQuietVariables[] = {
    "IV_GUI_VER",         "IV_PLAT_VER",    "IV_SSO",
    "FORWARD_COMPATIBLE", "PUSH_PEER_INFO", "REMOTE_RANDOM_HOSTNAME", "SERVER_POLL_TIMEOUT",
    "CLIENT_CERT",
};
constexpr std::string_view kUserPeerInfo = "UV_";

bool is_quiet_variable(std::string_view name) {
  for (auto quiet : kQuietVariables)
    if (name == quiet) return true;
  // OpenVPN drops from a name all but letters, digits and "_": a name made of
  // those alone is the name the programs see.
  if (name.size() <= kUserPeerInfo.size() || name.substr(0, kUserPeerInfo.size()) != kUserPeerInfo) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The form of a value that OpenVPN hands on.
enum class Form { DomainName, Address, Ipv4Address, AddressWithPort, Number };

bool has_form(std::string_view value, Form form) {
  switch (form) {
    case Form::DomainName:
      return is_domain_name(value);
    case Form::Address:
      return is_ipv4_address(value) || is_ipv6_address(value);
    case Form::Ipv4Address:
      return is_ipv4_address(value);
    case Form::AddressWithPort:
      return is_address_with_port(value);
    case Form::Number:
      return !value.empty() && value.size() <= 3 &&
             value.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

std::string_view form_name(Form form) {
  switch (form) {
    case Form::DomainName:
      return "a domain name";
    case Form::Address:
    case Form::AddressWithPort:
      return "an address";
    case Form::Ipv4Address:
      return "an IPv4 address";
    case Form::Number:
      return "a number";
  }
  return "";
}

constexpr std::string_view kOtherForm = "is not allowed in this form.";

// What is wrong with the first of `values` (the values of `setting`) not in
// `form`, or nothing.
std::optional<std::string> values_refusal(std::string_view setting, const std::vector<std::string>& values,
                                          std::size_t first, Form form) {
  for (std::size_t i = first; i < values.size(); ++i)
    if (!has_form(values[i], form))
      return "gives " + std::string(setting) + " the value \"" + values[i] + "\", which is not " +
             std::string(form_name(form)) + ".";
  return std::nullopt;
}

std::optional<std::string> setenv_refusal(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(kOtherForm);
  if (!is_quiet_variable(args[0])) return "sets the variable \"" + args[0] + "\", which is not allowed.";
  return std::nullopt;
}

// The kinds OpenVPN 2.6 on Windows takes, with their values' forms. As the
// adapter needs, OpenVPN writes them into its DHCP answers or on netsh,
// PowerShell or wmic command lines. DISABLE-NBT takes no value.
struct DhcpKind {
  std::string_view name;
  std::optional<Form> form;
};
constexpr DhcpKind kDhcpKinds[] = {
    {"DOMAIN", Form::DomainName}, {"ADAPTER_DOMAIN_SUFFIX", Form::DomainName}, {"DOMAIN-SEARCH", Form::DomainName},
    {"NBS", Form::DomainName},    {"DNS", Form::Address},                      {"DNS6", Form::Address},
    {"WINS", Form::Ipv4Address},  {"NTP", Form::Ipv4Address},                  {"NBDD", Form::Ipv4Address},
    {"NBT", Form::Number},        {"DISABLE-NBT", std::nullopt},
};

std::optional<std::string> dhcp_option_refusal(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(kOtherForm);
  for (const auto& kind : kDhcpKinds) {
    if (args[0] != kind.name) continue;
    if (args.size() != (kind.form ? 2u : 1u)) return std::string(kOtherForm);
    if (kind.form) return values_refusal(kind.name, args, 1, *kind.form);
    return std::nullopt;
  }
  return "sets the option \"" + args[0] + "\", which is not allowed.";
}

// "dns search-domains NAME...", and "dns server PRIORITY" with "address
// ADDRESS...", "resolve-domains NAME...", "sni NAME", "dnssec yes|optional|no"
// or "transport plain|DoH|DoT", as OpenVPN 2.6 takes them.
std::optional<std::string> dns_refusal(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "search-domains") return values_refusal(args[0], args, 1, Form::DomainName);
  if (args.size() < 4 || args[0] != "server") return std::string(kOtherForm);
  std::string_view priority = args[1];
  if (!priority.empty() && priority.front() == '-') priority.remove_prefix(1);
  if (!has_form(priority, Form::Number)) return std::string(kOtherForm);
  const std::string& setting = args[2];
  if (setting == "address") return values_refusal(setting, args, 3, Form::AddressWithPort);
  if (setting == "resolve-domains") return values_refusal(setting, args, 3, Form::DomainName);
  if (args.size() != 4) return std::string(kOtherForm);
  if (setting == "sni") return values_refusal(setting, args, 3, Form::DomainName);
  const std::string& word = args[3];
  if ((setting == "dnssec" && (word == "yes" || word == "optional" || word == "no")) ||
      (setting == "transport" && (word == "plain" || word == "DoH" || word == "DoT")))
    return std::nullopt;
  return std::string(kOtherForm);
}

std::string prefix() { return "Refusing OpenVPN profile: "; }

std::string refusal(const Directive& d, std::string_view what) {
  return prefix() + "the directive \"" + d.name + "\" on line " + std::to_string(d.line) + " " +
         std::string(what);
}

std::optional<std::string> names_a_file(const Directive& d) {
  return refusal(d, "names a file, which is not allowed.");
}

std::optional<std::string> directive_refusal(const Directive& d, RunsAs openvpn) {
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
      if (openvpn == RunsAs::LocalSystem && !d.args.empty())
        return refusal(d, "names a file; its key material must be inline.");
      return std::nullopt;
    case Rule::HttpProxy:
      if (d.args.size() >= 3 && d.args[2] != "auto" && d.args[2] != "auto-nct") return names_a_file(d);
      return std::nullopt;
    case Rule::SocksProxy:
      if (d.args.size() >= 3) return names_a_file(d);
      return std::nullopt;
    case Rule::KeyFolder:
      if (openvpn == RunsAs::LocalSystem) return refusal(d, "names a folder, which is not allowed.");
      return std::nullopt;
    case Rule::Setenv:
    case Rule::DhcpOption:
    case Rule::Dns: {
      if (openvpn == RunsAs::User) return std::nullopt;
      const auto why = allowed->rule == Rule::Setenv       ? setenv_refusal(d.args)
                       : allowed->rule == Rule::DhcpOption ? dhcp_option_refusal(d.args)
                                                           : dns_refusal(d.args);
      if (why) return refusal(d, *why);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> profile_refusal(std::string_view profile_text, RunsAs openvpn) {
  const Profile profile = read_profile(profile_text);
  for (const auto& d : profile.directives)
    if (auto refused = directive_refusal(d, openvpn)) return refused;
  if (profile.unreadable)
    return prefix() + "line " + std::to_string(profile.unreadable->line) +
           " cannot be read safely: " + profile.unreadable->why + ".";
  return std::nullopt;
}

}  // namespace qvpn::openvpn_profile
