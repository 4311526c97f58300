// One host-exec SSH connection as the tasks that serve it see it: the libssh
// session, and its session channels as awaitable byte streams with requests.
//
// Threading: every libssh call of a connection is made on the connection's strand,
// one at a time. The connection's own loop (serve_host_exec) reads the socket and
// turns what arrives into channel events; the channel tasks, which run on the same
// strand, read and write through HostChannel. Nothing here may be touched from
// another executor. Waiting never blocks a thread, so an idle connection costs a
// socket and a few objects.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

class HostChannel;

// Wakes every coroutine waiting at the time of wake(). Used on one strand only: a
// waiter that looked at some state and then waits cannot miss a wake-up between.
// The signal is made by the first waiter, so a wake-up that nobody waits for costs
// nothing.
class Wakeup {
 public:
  Task<void> wait() {
    if (!current_) current_ = std::make_shared<Signal>();
    auto s = current_;
    co_await s->wait();
  }
  void wake() {
    if (current_) std::exchange(current_, nullptr)->set();
  }

 private:
  std::shared_ptr<Signal> current_;
};

// The connection: owns the libssh session (freed when the last channel and the
// loop have let go of it) and wakes the loop when a channel has used libssh.
class HostSession : public std::enable_shared_from_this<HostSession> {
 public:
  HostSession(ssh_session session, asio::any_io_executor strand) : session_(session), strand_(std::move(strand)) {}
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  ssh_session raw() const { return session_; }
  // The connection's strand: every task that uses this session runs there.
  const asio::any_io_executor& executor() const { return strand_; }
  // The connection has ended: no further libssh traffic is possible.
  bool ended() const { return ended_; }
  // Asks the loop to run a round: libssh may have buffered output or input.
  void kick() { kick_.notify(); }
  Task<void> wait_kick() { return kick_.wait(); }

  // Accepted session channels still open on this side.
  const std::set<HostChannel*>& channels() const { return channels_; }
  // Marks the end and wakes every channel, which then sees itself gone.
  void end();
  // Wakes every channel to look at its state again (after the loop's round).
  void wake_channels();
  // Waits until every channel has been closed on this side.
  Task<void> wait_channels_closed();

  // Set when a channel saw the peer break flow control; the loop then ends the session.
  bool flooded() const { return flooded_; }

 private:
  friend class HostChannel;
  ssh_session session_;
  asio::any_io_executor strand_;
  bool ended_ = false;
  bool flooded_ = false;
  Notify kick_;
  Wakeup channel_closed_;
  std::set<HostChannel*> channels_;
};

// A session channel. Its task takes the requests the peer sent (in order), reads
// the peer's data and writes output, exit status and the close. Methods that talk
// to libssh do nothing once the channel is gone.
class HostChannel {
 public:
  struct Request {
    enum Kind { Env, Exec, Shell, Subsystem, Other } kind = Other;
    std::string name;   // env: variable; exec: command bytes; subsystem: its name
    std::string value;  // env: value
  };

  HostChannel(std::shared_ptr<HostSession> session, ssh_channel channel);
  ~HostChannel();  // closes the channel when its task did not
  HostChannel(const HostChannel&) = delete;
  HostChannel& operator=(const HostChannel&) = delete;

  ssh_channel raw() const { return channel_; }
  const asio::any_io_executor& executor() const { return session_->executor(); }

  // Called by the connection's loop for every request on this channel.
  void push_request(Request r);
  // The next request, or nothing when the channel is gone. After stop_requests()
  // further requests are dropped unread.
  Task<std::optional<Request>> next_request();
  void stop_requests() { taking_requests_ = false; }

  // Up to buf.size() bytes of the peer's data; 0 at the end of its data or when gone.
  Task<std::size_t> read(std::span<char> buf);
  // Writes all of `data` as channel data or as standard error (extended data 1),
  // waiting for the peer's window; false when the channel went away first.
  Task<bool> write(std::string_view data, bool to_stderr = false);

  // Anything happened on the channel (data, end of data, signal, close) or the connection.
  Task<void> wait_event() { return event_.wait(); }
  void wake() { event_.wake(); }

  bool gone() const;  // the peer closed it or the connection ended
  bool input_ended() const { return gone() || (eof_ && avail_ == 0 && in_pos_ == in_.size()); }
  bool take_signal() { return std::exchange(signal_, false); }  // a "signal" request arrived since last asked

  void send_exit_status(std::uint32_t code);
  // End of data, then close; once. The channel is gone afterwards.
  void close();

 private:
  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);
  static void on_signal(ssh_session, ssh_channel, const char* signal, void* self);
  static int on_window(ssh_session, ssh_channel, std::uint32_t bytes, void* self);

  std::shared_ptr<HostSession> session_;
  ssh_channel channel_;
  ssh_channel_callbacks_struct callbacks_{};
  std::deque<Request> requests_;
  bool taking_requests_ = true;
  std::uint32_t avail_ = 0;  // bytes of peer data waiting in libssh's buffer
  std::string in_;           // peer data taken out of libssh, not yet read
  std::size_t in_pos_ = 0;
  bool eof_ = false;
  bool peer_closed_ = false;
  bool signal_ = false;
  bool closed_ = false;  // closed on this side
  Wakeup event_;
};

}  // namespace velto
