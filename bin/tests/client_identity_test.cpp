// The decisions that identify a connection's client, as tables.
#include "client_identity.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace qvh::identity {
namespace {

// 127.0.0.1 as it lies in memory.
std::uint32_t loopback(std::uint8_t last = 1) {
  const std::uint8_t bytes[4] = {127, 0, 0, last};
  std::uint32_t v = 0;
  std::memcpy(&v, bytes, 4);
  return v;
}

TEST(ClientIdentity, OnlyIpv4MappedIpv6AddressesStandForAnIpv4End) {
  struct Case {
    std::array<std::uint8_t, 16> address;
    std::optional<Ipv4End> end;
  };
  const std::vector<Case> table = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, Ipv4End{loopback(), 49877}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 9}, Ipv4End{loopback(9), 49877}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},                    // ::1
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, std::nullopt},                  // ::127.0.0.1
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 127, 0, 0, 1}, std::nullopt},            // ::ffff:0:127.0.0.1
      {{0x20, 0x01, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, std::nullopt},  // 2001:db8::ffff:...
  };
  for (const auto& c : table) EXPECT_EQ(mapped_ipv4(c.address, 49877), c.end);
}

TEST(ClientIdentity, TheClientsEndIsTheRowThatMirrorsOurs) {
  const Ipv4End service{loopback(), 49877}, client{loopback(), 40000}, other{loopback(), 40001};
  const std::vector<ConnectionRow> rows = {
      {service, client, 0, 11, 0},  // our own end: not the client's
      {other, service, 1001, 12, 0},
      {client, service, 65534, 13, 0},
  };
  struct Case {
    Ipv4End ours, peer;
    std::optional<std::uint64_t> socket;
  };
  const std::vector<Case> table = {
      {service, client, 13},
      {service, other, 12},
      {service, {loopback(2), 40000}, std::nullopt},  // same port, another address
      {{loopback(), 49878}, client, std::nullopt},   // another service port
  };
  for (const auto& c : table) {
    const auto end = client_end(rows, c.ours, c.peer);
    EXPECT_EQ(end ? std::optional<std::uint64_t>(end->socket) : std::nullopt, c.socket) << c.peer.port;
  }
  EXPECT_EQ(client_end({}, service, client), std::nullopt);
}

TEST(ClientIdentity, AHolderIsBelievedOnlyWhenItRunsAsTheOwnerThroughAndThrough) {
  struct Case {
    ProcessIds ids;
    std::uint64_t owner;
    bool believed;
  };
  const std::vector<Case> table = {
      {{{1000, 1000, 1000, 1000}, {1000, 1000, 1000, 1000}}, 1000, true},
      {{{1000, 1000, 1000, 1000}, {27, 27, 27, 27}}, 1000, true},  // after newgrp: one group throughout
      {{{0, 0, 0, 0}, {0, 0, 0, 0}}, 0, true},
      {{{0, 0, 0, 0}, {0, 0, 0, 0}}, 1000, false},                   // another account was given the socket
      {{{1000, 1000, 1000, 1000}, {1000, 42, 42, 42}}, 1000, false},  // set-group-id program
      {{{1000, 1000, 1000, 1000}, {1000, 1000, 42, 1000}}, 1000, false},
      {{{1000, 1000, 1000, 1000}, {1000, 1000, 1000, 42}}, 1000, false},
      {{{1000, 0, 0, 0}, {1000, 1000, 1000, 1000}}, 0, false},        // set-user-id root program
      {{{1000, 0, 0, 0}, {1000, 1000, 1000, 1000}}, 1000, false},
      {{{1000, 1000, 0, 1000}, {1000, 1000, 1000, 1000}}, 1000, false},
      {{{1000, 1000, 1000, 0}, {1000, 1000, 1000, 1000}}, 1000, false},
  };
  for (const auto& c : table) {
    EXPECT_EQ(believed_holder(c.ids, c.owner), c.believed)
        << c.ids.uids[0] << "/" << c.ids.uids[1] << " " << c.ids.gids[0] << "/" << c.ids.gids[1] << " owner " << c.owner;
  }
}

TEST(ClientIdentity, AConnectionIsTheProcesssOnlyWhenItWasMadeAfterTheProcessStarted) {
  constexpr auto kept = CreationTimes::Kept;
  constexpr auto none = CreationTimes::NotKept;
  struct Case {
    std::uint64_t created, started;
    CreationTimes table;
    bool made;
  };
  const std::vector<Case> table = {
      {134000000000000100, 134000000000000000, kept, true},
      {134000000000000000, 134000000000000000, kept, true},
      {134000000000000000, 134000000000000001, kept, false},  // the id passed to a later process
      {134000000000000000, 134000000000000001, none, false},
      {134000000000000000, 0, kept, false},                   // the process's start cannot be read
      {134000000000000000, 0, none, false},
      {0, 134000000000000000, kept, false},                   // a row without its time ties nothing
      {0, 134000000000000000, none, true},                    // a table that keeps no times
  };
  for (const auto& c : table) {
    EXPECT_EQ(made_by(c.created, c.started, c.table), c.made)
        << c.created << " " << c.started << " " << (c.table == kept ? "kept" : "not kept");
  }
}

TEST(ClientIdentity, ATableIsReadAgainWithRoomForTheRowsMadeSinceItsSizeWasAsked) {
  constexpr std::size_t kRow = 160;  // a row with its maker's module
  for (std::size_t asked : {std::size_t{0}, kRow, 100 * kRow, 10000 * kRow, 100000 * kRow}) {
    const std::size_t size = table_buffer_size(asked);
    // Hundreds of new connections however small the table, and half as many again as a busy one holds.
    EXPECT_GE(size, asked + 400 * kRow) << asked;
    EXPECT_GE(size, asked + asked / 2) << asked;
  }
}

}  // namespace
}  // namespace qvh::identity
