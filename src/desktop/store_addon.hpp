// The key-value store add-on: the page opens a store file by a path inside
// the application's data directory and gets a resource id for it; every
// operation on that id runs on the runtime's blocking pool, one at a time and
// in the order the page sent them, so a save never holds up the window.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "desktop/addons.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::desktop {

class StoreAddon final : public Addon {
 public:
  // data_dir: where the stores live; empty means the application's data
  // directory from the process environment, looked up at the first load.
  StoreAddon(Runtime* runtime, std::string data_dir = {});
  ~StoreAddon() override;
  std::string_view family() const override { return "store"; }
  bool handle(std::string_view op, CommandCall& call) override;

  struct Slot;

 private:
  void load(CommandCall& call);
  Runtime* runtime_;
  std::string data_dir_;
  std::uint64_t next_rid_ = 1;
  // Main thread only.
  std::map<std::uint64_t, std::shared_ptr<Slot>> by_rid_;
  std::map<std::string, std::uint64_t> rid_by_path_;
};

}  // namespace qvpn::desktop
