// Native objects a page holds open between calls (a file's line reader, a
// loaded store, an update offer), each known to the page by a resource id.
// One table serves the whole program, so an id names one object whichever
// add-on made it. The page closes one with "resources.close"; its owner may
// drop it earlier (at the end of a file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qvpn::desktop {

struct CommandCall;

class Resource {
 public:
  virtual ~Resource() = default;
  // What it is, in the plural ("line readers"): the table's cap counts each
  // kind on its own and names it when it refuses.
  virtual std::string_view kind() const { return "resources"; }
};

// Thread-safe: add-ons use it from worker threads, the shell from the main one.
class ResourceTable {
 public:
  // Each open resource may hold a file descriptor: a page that forgets to
  // close its readers is refused new ones rather than exhausting them. The
  // cap is per kind, so that leaked readers do not also block a store or an
  // update offer.
  static constexpr std::size_t kMaxOpen = 64;

  // owner: the label of the window whose page opened it; empty for what
  // outlives a reload of the page (a store, an update offer).
  Result<std::uint64_t> add(std::shared_ptr<Resource> r, std::string owner = {});
  // The resource when it is open and of that type.
  template <class T>
  std::shared_ptr<T> get(std::uint64_t rid) const {
    return std::dynamic_pointer_cast<T>(find(rid));
  }
  // False when the id is not open.
  bool close(std::uint64_t rid);
  // A window's page was replaced: what it held open is closed.
  void close_owned_by(const std::string& owner);
  std::size_t open_count() const;

 private:
  std::shared_ptr<Resource> find(std::uint64_t rid) const;
  mutable std::mutex m_;
  struct Entry {
    std::shared_ptr<Resource> resource;
    std::string owner;
  };
  std::map<std::uint64_t, Entry> open_;
  std::uint64_t next_ = 1;
};

// "resources.close" {rid}: answers null, or the error when the id is not open.
void answer_resources_close(ResourceTable& table, CommandCall& call);

}  // namespace qvpn::desktop
