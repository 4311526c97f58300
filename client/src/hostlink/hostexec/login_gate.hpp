// The connections of one host-exec server that have not logged in yet.
//
// A connection enters the gate when it arrives and leaves it once it has logged in
// or has ended. At most `capacity` wait at once: a newcomer beyond that takes the
// place of one that waits, which is told to go. Connections that have sent their
// SSH identification keep their places ahead of silent ones: the one sent away is
// the silent one that has waited longest, and only when none is silent the oldest
// of all. So whatever the VM opens and leaves silent, the server holds a bounded
// number of unauthenticated sessions, and a real client, which identifies itself
// at once, gets its turn. Each connection also has to log in within `grace` of its
// arrival.
//
// The gate also keeps the server's log short when a VM program opens connections
// by the thousand: connections sent away, and handshakes that fail, are each
// logged at most once per `log_every`, with the count of the others since.
//
// Thread-safe: connections of one server run on strands of their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace velto {

// How long a connection may take from its arrival to its login.
inline constexpr Duration kLoginGrace = 30s;
// How many connections of one server may wait for their login at once: an eighth
// of the process's descriptors (each connection takes two), at most this many.
inline constexpr std::size_t kMaxWaitingLogins = 100;
// The least time between two log lines of one kind.
inline constexpr Duration kGateLogEvery = 30s;

std::size_t default_waiting_logins();

class LoginGate {
 public:
  explicit LoginGate(std::size_t capacity = default_waiting_logins(), Duration grace = kLoginGrace,
                     Duration log_every = kGateLogEvery)
      : capacity_(std::max<std::size_t>(capacity, 1)), grace_(grace), log_every_(log_every) {}
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  class Ticket;
  // Lets a new connection in. `evict` is called, from whatever thread lets a later
  // connection in and with no lock held, when this one has to make room.
  std::unique_ptr<Ticket> enter(std::function<void()> evict);

  // Connections waiting now.
  std::size_t waiting() const;
  // How long a connection may take from its arrival to its login (project time).
  Duration grace() const { return grace_; }

  std::size_t capacity() const { return capacity_; }

  // Notes a connection that was sent away (made room, or missed its deadline) and
  // logs that, with the counts since the last such line, at most once per log_every.
  void note_sent_away(const std::function<std::string()>& vm_name, bool missed_deadline);
  // Notes a connection whose SSH handshake failed (`error`, the library's text) and
  // logs it, with the count of the others since the last such line, at most once
  // per log_every.
  void note_failed_handshake(const std::string& error);

 private:
  struct Place {
    std::function<void()> evict;
    bool evicted = false;
    bool identified = false;
  };
  // Whether a line of a kind last written at `last` may be written now; notes it.
  bool may_log(std::optional<Instant>& last);
  mutable std::mutex mu_;
  const std::size_t capacity_;
  const Duration grace_;
  const Duration log_every_;
  std::list<std::shared_ptr<Place>> waiting_;  // oldest first
  std::uint64_t made_room_ = 0, missed_ = 0;   // since the last log line
  std::optional<Instant> last_log_;
  std::uint64_t failed_handshakes_ = 0;  // not logged since the last handshake line
  std::optional<Instant> last_handshake_log_;
};

// A connection's place in the gate; leaves it when destroyed.
class LoginGate::Ticket {
 public:
  Ticket(LoginGate& gate, std::shared_ptr<Place> place) : gate_(gate), place_(std::move(place)) {}
  ~Ticket() { leave(); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // The connection has logged in (or ended): the place is free for another.
  void leave();
  // The connection had to make room for a newer one.
  bool evicted() const;
  // The peer has sent its SSH identification: the place is kept ahead of silent ones.
  void identified();

 private:
  LoginGate& gate_;
  std::shared_ptr<Place> place_;
};

}  // namespace velto
