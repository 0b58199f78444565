/*
 * Pure decisions over facts the platform layers have gathered. An IPv6 table row is reduced to its
 * IPv4 end, and the client's row is found by reversing our two ends. A process stands for the
 * socket's owner only when its ids or its start time bear that out. No state is kept between
 * calls.
 */
#include "client_identity.hpp"

#include <algorithm>

namespace qvh::identity {

std::optional<Ipv4End> mapped_ipv4(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
  static constexpr std::array<std::uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!std::equal(kPrefix.begin(), kPrefix.end(), address.begin())) return std::nullopt;
  // The last four bytes are the IPv4 address in network order; kept as they lie in memory.
  std::uint32_t v4 = 0;
  // The four bytes are copied as they lie, so the value stays in network order on any host.
  auto* bytes = reinterpret_cast<std::uint8_t*>(&v4);
  std::copy(address.begin() + 12, address.end(), bytes);
  return Ipv4End{v4, port};
}

std::optional<ConnectionRow> client_end(const std::vector<ConnectionRow>& rows, const Ipv4End& ours,
                                        const Ipv4End& peer) {
  for (const ConnectionRow& row : rows) {
    // The first row with both ends reversed from ours wins.
    if (row.local == peer && row.remote == ours) return row;
  }
  return std::nullopt;
}

bool believed_holder(const ProcessIds& holder, std::uint64_t owner) {
  const bool owner_throughout =
      std::all_of(holder.uids.begin(), holder.uids.end(), [&](std::uint32_t id) { return id == owner; });
  const bool one_group =
      std::all_of(holder.gids.begin(), holder.gids.end(), [&](std::uint32_t id) { return id == holder.gids[0]; });
  return owner_throughout && one_group;
}

bool made_by(std::uint64_t connection_created, std::uint64_t process_started, CreationTimes table) {
  if (process_started == 0) return false;
  if (connection_created == 0) return table == CreationTimes::NotKept;
  return connection_created >= process_started;
}

// For example, asked 10000 gives 10000 + 5000 + 65536 = 80536.
std::size_t table_buffer_size(std::size_t asked) { return asked + asked / 2 + 64 * 1024; }

}  // namespace qvh::identity
