// The key-value store add-on: the page opens a store file by a path inside
// the application's data directory and gets a resource id for it (an entry
// of the program's resource table, so "resources.close" closes it); every
// operation on that id runs on the runtime's blocking pool, one at a time and
// in the order the page sent them, so a save never holds up the window.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "desktop/addons/addons.hpp"
#include "desktop/shell/resources.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::desktop {

class StoreAddon final : public Addon {
 public:
  // data_dir: where the stores live; empty means the application's data
  // directory from the process environment, looked up at the first load.
  StoreAddon(Runtime* runtime, ResourceTable& resources, std::string data_dir = {});
  ~StoreAddon() override;
  std::string_view family() const override { return "store"; }
  bool handle(std::string_view op, CommandCall& call) override;
  // The application identifier, which names the data directory.
  void start(Shell& shell) override;

  struct Slot;

 private:
  void load(CommandCall& call);
  Runtime* runtime_;
  ResourceTable* resources_;
  std::string data_dir_;
  std::string identifier_;
  // Main thread only. An id here may have been closed since: the table decides.
  std::map<std::string, std::uint64_t> rid_by_path_;
};

}  // namespace qvpn::desktop
