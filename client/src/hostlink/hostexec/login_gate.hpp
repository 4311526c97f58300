// The connections of one host-exec server that have not logged in yet.
//
// A connection enters the gate when it arrives and leaves it once it has logged in
// or has ended. At most `capacity` wait at once: a newcomer beyond that takes the
// place of the one that has waited longest, which is told to go. So whatever the VM
// opens and leaves silent, the server holds a bounded number of unauthenticated
// sessions, and a real client that logs in at once always gets its turn. Each
// connection also has to log in within `grace` of its arrival.
//
// Thread-safe: connections of one server run on strands of their own.
#pragma once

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
// How many connections of one server may wait for their login at once.
inline constexpr std::size_t kMaxWaitingLogins = 100;

class LoginGate {
 public:
  explicit LoginGate(std::size_t capacity = kMaxWaitingLogins, Duration grace = kLoginGrace)
      : capacity_(capacity), grace_(grace) {}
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

  // Notes a connection that was sent away (made room, or missed its deadline) and
  // logs that, with the counts since the last such line, at most once per grace.
  void note_sent_away(const std::string& vm_name, bool missed_deadline);

 private:
  struct Place {
    std::function<void()> evict;
    bool evicted = false;
  };
  mutable std::mutex mu_;
  const std::size_t capacity_;
  const Duration grace_;
  std::list<std::shared_ptr<Place>> waiting_;  // oldest first
  std::uint64_t made_room_ = 0, missed_ = 0;   // since the last log line
  std::optional<Instant> last_log_;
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

 private:
  LoginGate& gate_;
  std::shared_ptr<Place> place_;
};

}  // namespace velto
