#pragma once

// Who is at the other end of a connection. The service takes nothing a
// client says about itself: each step below rests on a fact the system
// keeps about the connection, and says what that fact proves and what it
// does not. A connection for which a step fails is unidentified: it gets a
// short refusal and nothing else (see serve_connection).
//
// The platform layers gather the facts (the connection tables, the
// processes that hold the client's socket, the user database, process start
// times); the decisions are these functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvh::identity {

// One end of a TCP connection over IPv4: the address in network byte order,
// the port in host order.
struct Ipv4End {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const Ipv4End&) const = default;
};

// The IPv4 end that an IPv6 row of a connection table stands for: a
// dual-stack socket connected to an IPv4 address is listed in the IPv6
// table, with the IPv4-mapped form ::ffff:a.b.c.d. Any other IPv6 address
// stands for no IPv4 end. `address` in network byte order.
std::optional<Ipv4End> mapped_ipv4(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

// A row of the system's connection tables (the IPv4 one, and the IPv6 one
// read through mapped_ipv4), with what it tells of the socket's maker.
struct ConnectionRow {
  Ipv4End local, remote;
  // Linux: the user id the socket was made with, fixed when it was made.
  // Windows: the id of the process that made it.
  std::uint64_t owner = 0;
  // Linux: the socket's inode; 0 when no socket holds the connection any more.
  std::uint64_t socket = 0;
  // Windows: when the connection was made, in file-time units (100 ns since
  // 1601); 0 when the table does not say.
  std::uint64_t created = 0;
};

// Step 1, both systems. The client's own end of our connection is the row
// whose local end is our peer and whose remote end is us; there is at most
// one (Linux asks the kernel for that row by its ends). It proves who made the client's socket (its owner), and nothing of
// who holds it now: a socket can be handed to another process, and it
// outlives its maker. Nothing when the tables hold no such end (a
// connection from another machine, or a socket that is gone).
std::optional<ConnectionRow> client_end(const std::vector<ConnectionRow>& rows, const Ipv4End& ours,
                                        const Ipv4End& peer);

// The ids of a process, as Linux gives them: real, effective, saved and
// file-system user ids, and the same four group ids.
struct ProcessIds {
  std::array<std::uint32_t, 4> uids{};
  std::array<std::uint32_t, 4> gids{};
};

// Step 2, Linux. A process that holds the client's socket is believed only
// when it runs as the socket's owner through and through: its four user ids
// all the owner's, its four group ids one and the same. A set-id program
// that was given the socket carries rights that are not the owner's, and a
// process of another account may have been given it. A believed holder
// proves that the owner's account holds the connection now; a socket that
// only such programs hold, or that is in flight between processes, is
// nobody's.
bool believed_holder(const ProcessIds& holder, std::uint64_t owner);

// Step 3, Linux: the rights the service acts with are the owner account's
// own, its user id with the groups the user database gives that account,
// never a holder's: a holder's groups may have been lent to it.

// Step 2, Windows. The process that bears the row's process id made the
// connection only if it had started by the time the connection was made: a
// duplicate of the socket keeps the connection, and the row, after its
// maker has ended, and the id passes to the next process. A process whose
// start cannot be read is not believed, and neither is a row without a
// creation time, since nothing then ties the id to the connection's maker.
// The one table known to keep no times is wine's (it leaves them all 0):
// there the id is believed as the table gives it, held open while the table
// is read again.
enum class CreationTimes { Kept, NotKept };
bool made_by(std::uint64_t connection_created, std::uint64_t process_started, CreationTimes table);

// The buffer to read a connection table into after the system asked for
// `asked` bytes: room for the rows made since that answer too (a row with
// its maker's module is a few hundred bytes), so that a busy machine's
// growing table is not chased in small steps.
std::size_t table_buffer_size(std::size_t asked);

// Step 3, Windows: the rights are that process's token.

// The refusals.
inline constexpr const char* kNoLocalEnd = "the connection's other end is not a local socket";
inline constexpr const char* kNoBelievedHolder = "no process of the connection's owner holds it";
inline constexpr const char* kNoAccount = "the connection's owner has no account";
inline constexpr const char* kMakerGone = "the process that made the connection has ended";

}  // namespace qvh::identity
