// The profile reader and the table of allowed options, for both programs'
// policies. Built into the Windows helper's core tests, so it runs natively
// and under wine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "allowed_options.hpp"
#include "profile_reader.hpp"
#include "value_forms.hpp"
#include "tests/ordinary_profiles.hpp"

namespace qvpn::openvpn_profile {
namespace {

std::string refusal_of(const std::string& profile, RunsAs openvpn) {
  return profile_refusal(profile, openvpn).value_or("");
}

std::string not_allowed(const std::string& name, int line) {
  return "Refusing OpenVPN profile: the directive \"" + name + "\" on line " + std::to_string(line) +
         " is not allowed.";
}
std::string names_a_file(const std::string& name, int line) {
  return "Refusing OpenVPN profile: the directive \"" + name + "\" on line " + std::to_string(line) +
         " names a file, which is not allowed.";
}
std::string key_file(const std::string& name, int line) {
  return "Refusing OpenVPN profile: the directive \"" + name + "\" on line " + std::to_string(line) +
         " names a file; its key material must be inline.";
}
std::string named(const std::string& name, const std::string& why) {
  return "Refusing OpenVPN profile: the directive \"" + name + "\" " + why;
}
std::string unreadable(int line, const std::string& why) {
  return "Refusing OpenVPN profile: line " + std::to_string(line) + " cannot be read safely: " + why + ".";
}

const std::string kRunsCode = "would run a program or load code.";

// Every form in which OpenVPN reads an option: {profile, line of the option}.
// NAME stands for the option's name, ARG for its argument.
struct Form {
  std::string text;
  int line;
  bool upper_case = false;
};
const std::vector<Form> kForms = {
    {"NAME ARG\n", 1},
    {"client\n--NAME ARG\n", 2},
    {"\"NAME\" ARG\n", 1},
    {"'--NAME' \"ARG\"\n", 1},
    {"  \tNAME ARG\r\n", 1},
    {"\xEF\xBB\xBFNAME ARG\n", 1},
    {"setenv opt NAME ARG\n", 1},
    {"--setenv \"opt\" setenv opt --NAME ARG\n", 1},
    {"<NAME>\nARG\n</NAME>\n", 1},
    {"--<NAME>\nARG\n</NAME>\n", 1},
    {"client\n<connection>\nremote a 1194\nNAME ARG\n</connection>\n", 4},
    {"<connection>\nremote a\n</connection>\n<connection>\nremote b\n<NAME>\nARG\n</NAME>\n</connection>\n", 6},
    // OpenVPN reads a line as a C string: it ends at a NUL byte.
    {std::string("verb 3") + '\0' + " up /x\nNAME ARG\n", 2},
    {"NAME ARG\n", 1, true},
};

std::string in_form(const Form& f, std::string name, const std::string& arg) {
  if (f.upper_case)
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string out = f.text;
  for (std::size_t at; (at = out.find("NAME")) != std::string::npos;) out.replace(at, 4, name);
  for (std::size_t at; (at = out.find("ARG")) != std::string::npos;) out.replace(at, 3, arg);
  return out;
}

TEST(AllowedOptions, AnythingOutsideTheTableIsRefusedInEveryForm) {
  // Options that write, create or show files, load code, open every adapter
  // to all users, or that OpenVPN does not know.
  const std::vector<std::string> outside = {
      "memstats",   "genkey", "replay-persist", "ifconfig-pool-persist", "tls-export-cert",
      "show-pkcs11-ids", "allow-nonadmin", "mktun", "rmtun", "win-sys", "dns-updown",
      "chroot", "dev-node", "askpass", "capath", "echo", "frobnicate"};
  for (const auto& form : kForms) {
    for (const auto& name : outside) {
      const std::string profile = in_form(form, name, "/tmp/victim");
      const std::string written = in_form(Form{"NAME", 0, form.upper_case}, name, "");
      for (RunsAs policy : {RunsAs::User, RunsAs::LocalSystem})
        EXPECT_EQ(refusal_of(profile, policy), not_allowed(written, form.line)) << profile;
    }
  }
}

TEST(AllowedOptions, DirectivesRefusedByNameKeepTheirTextInEveryForm) {
  struct Case { std::string name, why; };
  const std::vector<Case> cases = {
      {"up", kRunsCode}, {"down", kRunsCode}, {"route-up", kRunsCode}, {"route-pre-down", kRunsCode},
      {"ipchange", kRunsCode}, {"tls-verify", kRunsCode}, {"auth-user-pass-verify", kRunsCode},
      {"client-connect", kRunsCode}, {"client-disconnect", kRunsCode}, {"client-crresponse", kRunsCode},
      {"learn-address", kRunsCode}, {"tls-crypt-v2-verify", kRunsCode}, {"plugin", kRunsCode},
      {"iproute", kRunsCode}, {"config", kRunsCode}, {"providers", kRunsCode}, {"engine", kRunsCode},
      {"pkcs11-providers", kRunsCode},
      {"daemon", "would take OpenVPN out of the program's supervision."},
      {"inetd", "would take OpenVPN out of the program's supervision."},
      {"log", "would send OpenVPN's output away from the program."},
      {"log-append", "would send OpenVPN's output away from the program."},
      {"syslog", "would send OpenVPN's output away from the program."},
      {"writepid", "would make OpenVPN write a file of its own."},
      {"status", "would make OpenVPN write a file of its own."},
      {"management", "would open a control port outside the program."},
  };
  for (const auto& form : kForms) {
    for (const auto& c : cases) {
      const std::string profile = in_form(form, c.name, "/tmp/x");
      for (RunsAs policy : {RunsAs::User, RunsAs::LocalSystem})
        EXPECT_EQ(refusal_of(profile, policy), named(c.name, c.why)) << profile;
    }
  }
}

TEST(AllowedOptions, RulesOfTheOptionsInTheTable) {
  using K = RunsAs;
  struct Case { std::string profile; std::string engine; std::string helper; };
  const std::string pad(250, 'P');
  const std::string a255(255, 'A');
  const std::vector<Case> cases = {
      // Proxies: "auto", "auto-nct" or an inline block in place of a file.
      {"http-proxy proxy.example 8080\n", "", ""},
      {"http-proxy proxy.example 8080 auto\n", "", ""},
      {"http-proxy proxy.example 8080 auto-nct\n", "", ""},
      {"http-proxy proxy.example 8080\n<http-proxy-user-pass>\nu\np\n</http-proxy-user-pass>\n", "", ""},
      {"http-proxy proxy.example 8080 /root/secret basic\n", names_a_file("http-proxy", 1),
       names_a_file("http-proxy", 1)},
      {"client\nhttp-proxy proxy.example 8080 stdin\n", names_a_file("http-proxy", 2),
       names_a_file("http-proxy", 2)},
      {"<connection>\nremote a\nhttp-proxy p 8080 C:\\\\secret.txt ntlm\n</connection>\n",
       names_a_file("http-proxy", 3), names_a_file("http-proxy", 3)},
      {"socks-proxy proxy.example\nsocks-proxy proxy.example 1080\n", "", ""},
      {"socks-proxy proxy.example 1080 /root/secret\n", names_a_file("socks-proxy", 1),
       names_a_file("socks-proxy", 1)},
      {"setenv opt socks-proxy p 1080 /etc/shadow\n", names_a_file("socks-proxy", 1),
       names_a_file("socks-proxy", 1)},
      {"http-proxy-user-pass /root/secret\n", names_a_file("http-proxy-user-pass", 1),
       names_a_file("http-proxy-user-pass", 1)},
      {"auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>\n", "", ""},
      {"auth-user-pass /root/creds\n", names_a_file("auth-user-pass", 1), names_a_file("auth-user-pass", 1)},
      // Key material: inline for both; a file for the engine only.
      {"<ca>\n-----BEGIN CERTIFICATE-----\n</ca>\n<tls-crypt-v2>\nk\n</tls-crypt-v2>\n", "", ""},
      {"ca /etc/ssl/ca.pem\n", "", key_file("ca", 1)},
      {"client\ncert c.crt\nkey c.key\n", "", key_file("cert", 2)},
      {"tls-auth ta.key 1\n", "", key_file("tls-auth", 1)},
      {"crl-verify /etc/crl dir\n", "", key_file("crl-verify", 1)},
      {"secret static.key\n", "", key_file("secret", 1)},
      {"<connection>\nremote a\ntls-crypt C:\\\\ta.key\n</connection>\n", "", key_file("tls-crypt", 3)},
      // The folder relative key files are read from: the helper reads none,
      // and would enter a folder (a network share, too) with its own rights.
      {"client\ncd /etc/openvpn\n", "",
       "Refusing OpenVPN profile: the directive \"cd\" on line 2 names a folder, which is not allowed."},
      // Inline only where OpenVPN takes an inline block.
      {"<verb>\n3\n</verb>\n",
       "Refusing OpenVPN profile: the directive \"verb\" on line 1 is not allowed as an inline block.",
       "Refusing OpenVPN profile: the directive \"verb\" on line 1 is not allowed as an inline block."},
      {"<peer-fingerprint>\nAB:CD\n</peer-fingerprint>\n", "", ""},
      // Letter case as OpenVPN matches it, exactly.
      {"client\nRemote a 1194\n", not_allowed("Remote", 2), not_allowed("Remote", 2)},
      {"<CA>\nx\n</CA>\n", not_allowed("CA", 1), not_allowed("CA", 1)},
      // OpenVPN drops "--" only from a longer word.
      {"--\n", not_allowed("--", 1), not_allowed("--", 1)},
      // A connection block only as a block.
      {"connection x\n", not_allowed("connection", 1), not_allowed("connection", 1)},
      // No script or plugin can pass the table, so any level of scripts is fine.
      {"script-security 2\nscript-security 3\n<script-security>\n2\n</script-security>\n",
       "Refusing OpenVPN profile: the directive \"script-security\" on line 3 is not allowed as an inline block.",
       "Refusing OpenVPN profile: the directive \"script-security\" on line 3 is not allowed as an inline block."},
      {"setenv CLIENT_CERT 0\nsetenv opt block-outside-dns\nsetenv opt\nsetenv UP /x\n", "",
       "Refusing OpenVPN profile: the directive \"setenv\" on line 4 sets the variable \"UP\", which is not allowed."},
      // An inline block ends where OpenVPN's 255-byte piece starts with its
      // end tag, even inside a long line: what follows is read as options.
      {"<ca>\n" + a255 + "</ca>" + pad + "script-security 2\nup /x\n</ca>\n", named("up", kRunsCode),
       named("up", kRunsCode)},
      {"<ca>\n" + a255.substr(1) + "</ca>" + pad + "script-security 2\nup /x\n</ca>\n", "", ""},
      // Lines OpenVPN would refuse or could read otherwise.
      {"verb 3\nremote " + std::string(300, 'x') + "\n", unreadable(2, "it is longer than 255 bytes"),
       unreadable(2, "it is longer than 255 bytes")},
      {std::string(255, ' ') + "\n", unreadable(1, "it is longer than 255 bytes"),
       unreadable(1, "it is longer than 255 bytes")},
      {std::string(254, ' ') + "\n", "", ""},
      // A connection block is read again through a buffer that cuts long
      // lines differently, its inline blocks included.
      {"<connection>\nremote a\n<http-proxy-user-pass>\n" + std::string(300, 'u') +
           "\n</http-proxy-user-pass>\n</connection>\n",
       unreadable(4, "it is longer than 255 bytes"), unreadable(4, "it is longer than 255 bytes")},
      {"remote a\\b\n", unreadable(1, "a backslash that escapes nothing"),
       unreadable(1, "a backslash that escapes nothing")},
      {"remote \"abc\n", unreadable(1, "no closing quotation (\")"), unreadable(1, "no closing quotation (\")")},
      {"remote 'abc\n", unreadable(1, "no closing single quotation (')"),
       unreadable(1, "no closing single quotation (')")},
      {"verb 3\n<ca>\nx\n", unreadable(2, "the inline block <ca> has no end tag"),
       unreadable(2, "the inline block <ca> has no end tag")},
      {"<ca>\nx\n</CA>\n", unreadable(1, "the inline block <ca> has no end tag"),
       unreadable(1, "the inline block <ca> has no end tag")},
      // The first refusal in the file is the one reported.
      {"memstats /tmp/a\nremote \"x\n", not_allowed("memstats", 1), not_allowed("memstats", 1)},
      {"# up /x\n; down /y\nremote a 1194 # up /x\n<ca> x\n", not_allowed("<ca>", 4), not_allowed("<ca>", 4)},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(c.profile, K::User), c.engine) << c.profile;
    EXPECT_EQ(refusal_of(c.profile, K::LocalSystem), c.helper) << c.profile;
  }
}

// What OpenVPN hands on to the programs it runs (route.exe, netsh,
// PowerShell, wmic): their environment, and domain names and addresses on
// their command lines. The desktop program's OpenVPN runs them with the
// user's rights and takes every one of these; the Windows helper's runs them
// as LocalSystem and takes only a variable no program reads and values in
// their own form.
TEST(AllowedOptions, WhatReachesTheProgramsOpenvpnRunsAsLocalSystem) {
  auto helper = [](const std::string& name, int line, const std::string& what) {
    return "Refusing OpenVPN profile: the directive \"" + name + "\" on line " + std::to_string(line) + " " + what;
  };
  auto gives = [&](const std::string& name, const std::string& setting, const std::string& value,
                   const std::string& form) {
    return helper(name, 1, "gives " + setting + " the value \"" + value + "\", which is not " + form + ".");
  };
  auto variable = [&](const std::string& name) {
    return helper("setenv", 1, "sets the variable \"" + name + "\", which is not allowed.");
  };
  const std::string other_form = "is not allowed in this form.";
  struct Case { std::string profile; std::string helper; };
  const std::vector<Case> cases = {
      // Variables no program reads: peer information, OpenVPN's own
      // switches, and what providers' profiles carry.
      {"setenv UV_CLIENT_ID 42\nsetenv UV_a_1 x\nsetenv IV_GUI_VER \"qvpn 1.0\"\nsetenv IV_PLAT_VER 10\n"
       "setenv IV_SSO webauth\nsetenv CLIENT_CERT 0\nsetenv FORWARD_COMPATIBLE 1\nsetenv PUSH_PEER_INFO\n"
       "setenv REMOTE_RANDOM_HOSTNAME\nsetenv SERVER_POLL_TIMEOUT 4\n",
       ""},
      // What a program OpenVPN runs as LocalSystem would load or run.
      {"setenv COR_ENABLE_PROFILING 1\n", variable("COR_ENABLE_PROFILING")},
      {"setenv COR_PROFILER_PATH C:/x.dll\n", variable("COR_PROFILER_PATH")},
      {"setenv PATH C:/x\n", variable("PATH")},
      {"setenv Path C:/x\n", variable("Path")},
      {"setenv COMSPEC C:/x.exe\n", variable("COMSPEC")},
      {"setenv PSModulePath C:/x\n", variable("PSModulePath")},
      // OpenVPN drops all but letters, digits and "_" from a name: these
      // would reach the programs as PATH and UV_ followed by something else.
      {"setenv PA-TH C:/x\n", variable("PA-TH")},
      {"setenv UV_ x\n", variable("UV_")},
      {"setenv UV_X-1 y\n", variable("UV_X-1")},
      {"setenv uv_x 1\n", variable("uv_x")},
      {"setenv client_cert 0\n", variable("client_cert")},
      {"setenv\n", helper("setenv", 1, other_form)},
      // "setenv opt" is read as the option it holds.
      {"setenv opt setenv PATH C:/x\n", variable("PATH")},
      {"<connection>\nremote a\n</connection>\nsetenv opt dhcp-option DOMAIN \"a\\\" b\"\n",
       helper("dhcp-option", 4, "gives DOMAIN the value \"a\" b\", which is not a domain name.")},
      // "setenv-safe" sets only names under OPENVPN_.
      {"setenv-safe PATH C:/x\nsetenv-safe COR_PROFILER_PATH C:/x.dll\n", ""},

      // dhcp-option: each kind with its value in its form.
      {"dhcp-option DOMAIN vpn.example\ndhcp-option ADAPTER_DOMAIN_SUFFIX corp-1.example.net\n"
       "dhcp-option DOMAIN-SEARCH a.example\ndhcp-option DOMAIN-SEARCH b\ndhcp-option NBS scope.example\n"
       "dhcp-option DNS 10.8.0.1\ndhcp-option DNS 2001:db8::53\ndhcp-option DNS6 fd00::1\n"
       "dhcp-option WINS 10.8.0.2\ndhcp-option NTP 10.8.0.3\ndhcp-option NBDD 10.8.0.4\ndhcp-option NBT 2\n"
       "dhcp-option DISABLE-NBT\n",
       ""},
      {"dhcp-option DOMAIN \"x' & calc & '\"\n", gives("dhcp-option", "DOMAIN", "x' & calc & '", "a domain name")},
      {"dhcp-option DOMAIN \"a\\\" b\"\n", gives("dhcp-option", "DOMAIN", "a\" b", "a domain name")},
      {"dhcp-option ADAPTER_DOMAIN_SUFFIX a;b\n",
       gives("dhcp-option", "ADAPTER_DOMAIN_SUFFIX", "a;b", "a domain name")},
      {"dhcp-option DOMAIN-SEARCH a$(x).example\n",
       gives("dhcp-option", "DOMAIN-SEARCH", "a$(x).example", "a domain name")},
      {"dhcp-option DOMAIN -x.example\n", gives("dhcp-option", "DOMAIN", "-x.example", "a domain name")},
      {"dhcp-option DOMAIN a..example\n", gives("dhcp-option", "DOMAIN", "a..example", "a domain name")},
      {"dhcp-option DOMAIN under_score.example\n",
       gives("dhcp-option", "DOMAIN", "under_score.example", "a domain name")},
      {"dhcp-option NBS \"a b\"\n", gives("dhcp-option", "NBS", "a b", "a domain name")},
      {"dhcp-option DNS dns.example\n", gives("dhcp-option", "DNS", "dns.example", "an address")},
      {"dhcp-option DNS \"10.0.0.1 & calc\"\n", gives("dhcp-option", "DNS", "10.0.0.1 & calc", "an address")},
      {"dhcp-option DNS6 fe80::1%eth0\n", gives("dhcp-option", "DNS6", "fe80::1%eth0", "an address")},
      {"dhcp-option WINS fd00::1\n", gives("dhcp-option", "WINS", "fd00::1", "an IPv4 address")},
      {"dhcp-option NTP ntp.example\n", gives("dhcp-option", "NTP", "ntp.example", "an IPv4 address")},
      {"dhcp-option NBDD 10.0.0.256\n", gives("dhcp-option", "NBDD", "10.0.0.256", "an IPv4 address")},
      {"dhcp-option NBT x\n", gives("dhcp-option", "NBT", "x", "a number")},
      {"dhcp-option DOMAIN a.example b.example\n", helper("dhcp-option", 1, other_form)},
      {"dhcp-option DOMAIN\n", helper("dhcp-option", 1, other_form)},
      {"dhcp-option DISABLE-NBT 1\n", helper("dhcp-option", 1, other_form)},
      {"dhcp-option\n", helper("dhcp-option", 1, other_form)},
      // Kinds OpenVPN on Windows does not know, or not in this letter case.
      {"dhcp-option PROXY_HTTP p.example 8080\n",
       helper("dhcp-option", 1, "sets the option \"PROXY_HTTP\", which is not allowed.")},
      {"dhcp-option domain vpn.example\n",
       helper("dhcp-option", 1, "sets the option \"domain\", which is not allowed.")},

      // dns: search domains, and each server's addresses, domains and settings.
      {"dns search-domains a.example b.example\ndns server 0 address 10.8.0.1 10.8.0.2:5353 fd00::53 "
       "[fd00::53]:853\ndns server -5 resolve-domains corp.example\ndns server 1 sni dns.example\n"
       "dns server 1 dnssec optional\ndns server 1 transport DoT\n",
       ""},
      {"dns search-domains a.example \"b.example' ; calc ; '\"\n",
       gives("dns", "search-domains", "b.example' ; calc ; '", "a domain name")},
      {"dns server 0 address 10.8.0.1 \"10.8.0.2 & calc\"\n",
       gives("dns", "address", "10.8.0.2 & calc", "an address")},
      {"dns server 0 address dns.example\n", gives("dns", "address", "dns.example", "an address")},
      {"dns server 0 address 10.8.0.1:0\n", gives("dns", "address", "10.8.0.1:0", "an address")},
      {"dns server 0 address [fd00::53]\n", gives("dns", "address", "[fd00::53]", "an address")},
      {"dns server 0 resolve-domains \"a b\"\n", gives("dns", "resolve-domains", "a b", "a domain name")},
      {"dns server 0 sni a&b\n", gives("dns", "sni", "a&b", "a domain name")},
      {"dns search-domains\n", helper("dns", 1, other_form)},
      {"dns server x address 10.8.0.1\n", helper("dns", 1, other_form)},
      {"dns server 0 address\n", helper("dns", 1, other_form)},
      {"dns server 0 sni a.example b.example\n", helper("dns", 1, other_form)},
      {"dns server 0 dnssec maybe\n", helper("dns", 1, other_form)},
      {"dns server 0 transport https\n", helper("dns", 1, other_form)},
      {"dns server 0 frobnicate x\n", helper("dns", 1, other_form)},
      {"dns resolver 10.8.0.1\n", helper("dns", 1, other_form)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(c.profile, RunsAs::User), "") << c.profile;
    EXPECT_EQ(refusal_of(c.profile, RunsAs::LocalSystem), c.helper) << c.profile;
  }
}

TEST(ValueForms, DomainNamesAndAddresses) {
  struct Case { std::string text; bool domain, ipv4, ipv6, with_port; };
  const std::vector<Case> cases = {
      {"vpn.example", true, false, false, false},
      {"a", true, false, false, false},
      {"1and1.example", true, false, false, false},
      {std::string(63, 'a') + ".example", true, false, false, false},
      {std::string(64, 'a') + ".example", false, false, false, false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       true, false, false, false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false, false, false, false},
      {"", false, false, false, false},
      {".example", false, false, false, false},
      {"example.", false, false, false, false},
      {"a-.example", false, false, false, false},
      {"a.-b", false, false, false, false},
      {"10.8.0.1", true, true, false, true},
      {"0.0.0.0", true, true, false, true},
      {"255.255.255.255", true, true, false, true},
      {"010.8.0.1", true, false, false, false},
      {"10.8.0", true, false, false, false},
      {"10.8.0.1.2", true, false, false, false},
      {"10.8.0.1:53", false, false, false, true},
      {"10.8.0.1:65535", false, false, false, true},
      {"10.8.0.1:65536", false, false, false, false},
      {"10.8.0.1:053", false, false, false, false},
      {"10.8.0.1:", false, false, false, false},
      {"::", false, false, true, true},
      {"::1", false, false, true, true},
      {"fd00::", false, false, true, true},
      {"2001:db8:0:0:0:0:0:1", false, false, true, true},
      {"2001:DB8::ffff:1.2.3.4", false, false, true, true},
      {"::ffff:10.8.0.1", false, false, true, true},
      {"1:2:3:4:5:6:1.2.3.4", false, false, true, true},
      {"1:2:3:4:5:6:7:1.2.3.4", false, false, false, false},
      {"1:2:3:4:5:6:7", false, false, false, false},
      {"1:2:3:4:5:6:7:8:9", false, false, false, false},
      {"1:2:3:4::5:6:7:8", false, false, false, false},
      {"1::2::3", false, false, false, false},
      {":::", false, false, false, false},
      {"1:", false, false, false, false},
      {":1::", false, false, false, false},
      {"12345::", false, false, false, false},
      {"g::", false, false, false, false},
      {"1.2.3.4::", false, false, false, false},
      {"fe80::1%1", false, false, false, false},
      {"[fd00::53]:853", false, false, false, true},
      {"[fd00::53]", false, false, false, false},
      {"[fd00::53]:", false, false, false, false},
      {"[10.8.0.1]:53", false, false, false, false},
      {"[fd00::53]x:53", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_domain_name(c.text), c.domain) << c.text;
    EXPECT_EQ(is_ipv4_address(c.text), c.ipv4) << c.text;
    EXPECT_EQ(is_ipv6_address(c.text), c.ipv6) << c.text;
    EXPECT_EQ(is_address_with_port(c.text), c.with_port) << c.text;
  }
}

// Profiles as providers ship them pass both programs' checks.
TEST(AllowedOptions, OrdinaryClientProfilesPass) {
  const std::vector<std::string> profiles = samples::ordinary_profiles();
  for (const auto& p : profiles) {
    EXPECT_EQ(refusal_of(p, RunsAs::User), "") << p;
    EXPECT_EQ(refusal_of(p, RunsAs::LocalSystem), "") << p;
  }
}

TEST(ProfileReader, DirectivesWithTheirArgumentsAndLines) {
  const Profile p = read_profile(
      "client\n\"--remote\" 'a b' 1194\n<connection>\nremote c\n</connection>\n<ca>\nx\n</ca>\nsetenv opt --verb 3\n");
  ASSERT_FALSE(p.unreadable.has_value());
  ASSERT_EQ(p.directives.size(), 5u);
  const std::vector<std::string> names = {"client", "remote", "remote", "ca", "verb"};
  const std::vector<int> lines = {1, 2, 4, 6, 9};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(p.directives[i].name, names[i]);
    EXPECT_EQ(p.directives[i].line, lines[i]);
  }
  EXPECT_EQ(p.directives[1].args, (std::vector<std::string>{"a b", "1194"}));
  EXPECT_EQ(p.directives[3].args, (std::vector<std::string>{"x\n"}));
  EXPECT_TRUE(p.directives[3].inline_block);
  EXPECT_EQ(p.directives[4].args, (std::vector<std::string>{"3"}));
}

TEST(ProfileReader, LinesAreSplitTheWayOpenvpnSplitsThem) {
  using V = std::vector<std::string>;
  struct Case { std::string line; V words; };
  const std::vector<Case> cases = {
      {"remote a 1194\n", {"remote", "a", "1194"}},
      {"  \"a b\"  'c d' e\\ f\r\n", {"a b", "c d", "e f"}},
      {"x \"a\\\"b\" 'a\\b'", {"x", "a\"b", "a\\b"}},
      {"x \\\\y", {"x", "\\y"}},
      {"x \"\"", {"x", ""}},
      {"x #y", {"x"}},
      {"x;y", {"x;y"}},
      {"; x", {}},
      {"u\"p\" /x", {"u\"p\"", "/x"}},
  };
  for (const auto& c : cases) {
    LineWords got = split_line(c.line);
    ASSERT_EQ(got.error, "") << c.line;
    EXPECT_EQ(got.words, c.words) << c.line;
  }
  std::string many;
  for (int i = 0; i < 20; ++i) many.append("w").append(std::to_string(i)).append(" ");
  EXPECT_EQ(split_line(many).words.size(), 16u);
  std::string long_word = "x ";
  long_word.append(257, 'y');
  EXPECT_EQ(split_line(long_word).error, "a word longer than 256 bytes");
}

}  // namespace
}  // namespace qvpn::openvpn_profile
