/*
 * Keeps one map, under one mutex, from resource id to the open object and the label of the window
 * that opened it. Ids come from a counter that starts at 1 and only rises, so a closed id is not
 * handed out again. Removal moves the shared pointers out under the lock and lets them drop once
 * it is released.
 */
#include "desktop/shell/resources.hpp"

#include <string>

#include "desktop/shell/shell.hpp"

namespace qvpn::desktop {

Result<std::uint64_t> ResourceTable::add(std::shared_ptr<Resource> r, std::string owner) {
  std::lock_guard g(m_);
  const std::string_view kind = r->kind();
  std::size_t same = 0;
  // The per-kind count is a linear scan over every open entry, comparing kind(). With 64 line
  // readers open, a 65th reader is refused while a store can still be added.
  for (const auto& [id, e] : open_) same += e.resource->kind() == kind ? 1 : 0;
  if (same >= kMaxOpen)
    return Err("too many open " + std::string(kind) + " (at most " + std::to_string(kMaxOpen) +
               "): close one first");
  const std::uint64_t rid = next_++;
  open_.emplace(rid, Entry{std::move(r), std::move(owner)});
  return rid;
}

void ResourceTable::close_owned_by(const std::string& owner) {
  std::vector<std::shared_ptr<Resource>> gone;
  {
    std::lock_guard g(m_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->second.owner == owner) {
        gone.push_back(std::move(it->second.resource));
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Released outside the lock: their destructors may close files.
}

bool ResourceTable::close(std::uint64_t rid) {
  std::shared_ptr<Resource> gone;
  {
    std::lock_guard g(m_);
    auto it = open_.find(rid);
    if (it == open_.end()) return false;
    gone = std::move(it->second.resource);
    open_.erase(it);
  }
  // Released outside the lock: its destructor may close a file.
  return true;
}

std::size_t ResourceTable::open_count() const {
  std::lock_guard g(m_);
  return open_.size();
}

std::shared_ptr<Resource> ResourceTable::find(std::uint64_t rid) const {
  std::lock_guard g(m_);
  auto it = open_.find(rid);
  return it == open_.end() ? nullptr : it->second.resource;
}

void answer_resources_close(ResourceTable& table, CommandCall& call) {
  auto rid = call.args.find("rid");
  // A negative, fractional or string id fails is_number_unsigned and is refused as invalid
  // arguments, not looked up.
  if (rid == call.args.end() || !rid->is_number_unsigned()) {
    call.responder.reject("invalid args `rid` for command `resources.close`: missing or not a resource id");
    return;
  }
  const auto id = rid->get<std::uint64_t>();
  if (!table.close(id)) {
    call.responder.reject("resource id " + std::to_string(id) + " is not open");
    return;
  }
  call.responder.resolve(nullptr);
}

}  // namespace qvpn::desktop
