// The desktop's secret store for the page's four sign-in secrets, through
// libsecret on the freedesktop Secret Service. The page reaches it through
// three commands of the program: read_secret, write_secret, delete_secret.
// Every call is asynchronous on the main loop (libsecret talks D-Bus without
// blocking); a service that cannot be reached is an error the page answers
// by keeping the secrets in memory. A secret that is there but locked is an
// error of its own, never "absent" nor "deleted": libsecret's lookup and clear
// pass over locked items without a word. Secret values are never logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/shell.hpp"
#include "platform/result.hpp"

namespace qvpn::desktop {

// The only keys the page may use.
bool is_secret_key(std::string_view key);

// The prefix of every error that means "the secret store is not reachable".
inline constexpr std::string_view kSecretStoreUnreachable = "The desktop's secret store is not reachable: ";
// The whole error of a read or delete whose secret is stored in a locked
// keyring: the secret is there, and stays there.
inline constexpr std::string_view kSecretStoreLocked =
    "The desktop's secret store holds this secret, but the keyring is locked";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual void read(std::string key, std::function<void(Result<std::optional<std::string>>)> done) = 0;
  virtual void write(std::string key, std::string value, std::function<void(Status)> done) = 0;
  virtual void remove(std::string key, std::function<void(Status)> done) = 0;
};

// The Secret Service of the session bus; one item per key in the default
// collection, with the attribute "key" under this program's schema.
SecretStore& desktop_secret_store();

// Takes read_secret, write_secret and delete_secret; false for any other name.
bool dispatch_secret_command(SecretStore& store, CommandCall& call);

}  // namespace qvpn::desktop
