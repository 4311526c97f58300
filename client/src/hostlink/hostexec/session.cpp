#include "hostlink/hostexec/session.hpp"

#include <libssh/server.h>

#include <algorithm>

namespace velto {

namespace {

// libssh grants the peer a window of about 1.2 MB per channel and keeps whatever
// arrives until it is read. A peer that sends far beyond the window ignores flow
// control; the connection is ended rather than buffering without bound.
constexpr std::uint32_t kFloodLimit = 8u << 20;
// Largest piece handed to libssh at once: output is queued in libssh until the
// socket takes it, and a new piece waits until the last one has gone out.
constexpr std::size_t kWriteChunk = 256u << 10;

}  // namespace

HostSession::~HostSession() { ssh_free(session_); }

void HostSession::end() {
  ended_ = true;
  wake_channels();
}

void HostSession::wake_channels() {
  for (HostChannel* c : channels_) c->wake();
}

Task<void> HostSession::wait_channels_closed() {
  while (!channels_.empty()) co_await channel_closed_.wait();
}

HostChannel::HostChannel(std::shared_ptr<HostSession> session, ssh_channel channel)
    : session_(std::move(session)), channel_(channel) {
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &HostChannel::on_data;
  callbacks_.channel_eof_function = &HostChannel::on_eof;
  callbacks_.channel_close_function = &HostChannel::on_close;
  callbacks_.channel_signal_function = &HostChannel::on_signal;
  callbacks_.channel_write_wontblock_function = &HostChannel::on_window;
  ssh_callbacks_init(&callbacks_);
  ssh_set_channel_callbacks(channel_, &callbacks_);
  session_->channels_.insert(this);
}

HostChannel::~HostChannel() { close(); }

int HostChannel::on_data(ssh_session, ssh_channel, void*, std::uint32_t len, int is_stderr, void* self) {
  auto* c = static_cast<HostChannel*>(self);
  // Extended data from the peer has no reader here: it is taken and dropped, which
  // also keeps the window open.
  if (is_stderr) return int(len);
  // Stays in libssh's buffer until read(), which is what opens the window again.
  c->avail_ = len;
  if (len > kFloodLimit) c->session_->flooded_ = true;
  c->wake();
  return 0;
}

void HostChannel::on_eof(ssh_session, ssh_channel, void* self) {
  auto* c = static_cast<HostChannel*>(self);
  c->eof_ = true;
  c->wake();
}

void HostChannel::on_close(ssh_session, ssh_channel, void* self) {
  auto* c = static_cast<HostChannel*>(self);
  c->peer_closed_ = true;
  c->wake();
}

void HostChannel::on_signal(ssh_session, ssh_channel, const char*, void* self) {
  auto* c = static_cast<HostChannel*>(self);
  c->signal_ = true;
  c->wake();
}

int HostChannel::on_window(ssh_session, ssh_channel, std::uint32_t, void* self) {
  static_cast<HostChannel*>(self)->wake();
  return 0;
}

bool HostChannel::gone() const { return closed_ || peer_closed_ || session_->ended(); }

void HostChannel::push_request(Request r) {
  if (!taking_requests_) return;
  requests_.push_back(std::move(r));
  wake();
}

Task<std::optional<HostChannel::Request>> HostChannel::next_request() {
  for (;;) {
    if (!requests_.empty()) {
      Request r = std::move(requests_.front());
      requests_.pop_front();
      co_return r;
    }
    if (gone()) co_return std::nullopt;
    co_await wait_event();
  }
}

Task<std::size_t> HostChannel::read(std::span<char> buf) {
  for (;;) {
    if (gone() || buf.empty()) co_return 0;
    if (in_pos_ < in_.size()) {
      const std::size_t n = std::min(buf.size(), in_.size() - in_pos_);
      std::copy_n(in_.data() + in_pos_, n, buf.data());
      in_pos_ += n;
      co_return n;
    }
    if (avail_ > 0) {
      // Everything libssh holds is taken at once: each read of libssh's buffer opens
      // the peer's window to its full size again, so reading it piecemeal would let
      // the buffer grow by a window per piece. Taken whole, libssh's buffer and this
      // one together never hold more than about two windows. It goes straight to the
      // caller when it fits.
      const bool direct = avail_ <= buf.size();
      if (!direct) {
        in_.resize(avail_);
        in_pos_ = 0;
      }
      int n = ssh_channel_read_nonblocking(channel_, direct ? buf.data() : in_.data(), avail_, 0);
      session_->kick();  // the read has sent a window adjustment
      if (!direct) in_.resize(n > 0 ? std::size_t(n) : 0);
      avail_ = n > 0 && std::uint32_t(n) < avail_ ? avail_ - std::uint32_t(n) : 0;
      if (n < 0 && n != SSH_AGAIN) co_return 0;
      if (direct && n > 0) co_return std::size_t(n);
      continue;
    }
    if (eof_) co_return 0;
    co_await wait_event();
  }
}

Task<bool> HostChannel::write(std::string_view data, bool to_stderr) {
  while (!data.empty()) {
    if (gone()) co_return false;
    const std::uint32_t window = ssh_channel_window_size(channel_);
    const bool pending = (ssh_get_poll_flags(session_->raw()) & SSH_WRITE_PENDING) != 0;
    if (window > 0 && !pending) {
      const auto n = std::uint32_t(std::min<std::size_t>({data.size(), window, kWriteChunk}));
      int rc =
          to_stderr ? ssh_channel_write_stderr(channel_, data.data(), n) : ssh_channel_write(channel_, data.data(), n);
      session_->kick();
      if (rc < 0) co_return false;
      data.remove_prefix(std::size_t(rc));
      if (rc > 0) continue;
    }
    co_await wait_event();
  }
  co_return true;
}

void HostChannel::send_exit_status(std::uint32_t code) {
  if (gone()) return;
  ssh_channel_request_send_exit_status(channel_, int(code));
  session_->kick();
}

void HostChannel::close() {
  if (closed_) return;
  const bool can_talk = !peer_closed_ && !session_->ended();
  closed_ = true;
  ssh_remove_channel_callbacks(channel_, &callbacks_);
  if (can_talk) {
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
  }
  ssh_channel_free(channel_);
  session_->channels_.erase(this);
  session_->channel_closed_.wake();
  session_->kick();
}

}  // namespace velto
