// Async synchronisation primitives for coroutines on the runtime: a semaphore, a
// mutex built on it, a one-permit wake-up (Notify) and a broadcast Signal.
//
// Waiting suspends the coroutine, never a thread. All operations are thread-safe
// (they are built on asio's concurrent channel) and waits honour task cancellation.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "util/runtime.hpp"

namespace velto {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(runtime_executor(), permits) {}

  // Takes a permit without waiting; false when none is free.
  bool try_acquire() { return permits_.try_send(boost::system::error_code{}); }
  // A free permit is taken at once, without a trip through the scheduler; a full
  // channel means others may be queued, and they go first.
  Task<void> acquire() {
    if (try_acquire()) co_return;
    co_await permits_.async_send(boost::system::error_code{}, asio::use_awaitable);
  }
  void release() {
    permits_.try_receive([](boost::system::error_code) {});
  }

  // Holds one permit for its lifetime.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (s_) std::exchange(s_, nullptr)->release();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  std::optional<Permit> try_permit() {
    if (!try_acquire()) return std::nullopt;
    return Permit(this);
  }
  Task<Permit> permit() {
    co_await acquire();
    co_return Permit(this);
  }

 private:
  // Each buffered message is one permit in use.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> permits_;
};

class AsyncMutex {
 public:
  using Lock = AsyncSemaphore::Permit;
  Task<Lock> lock() { return sem_.permit(); }
  std::optional<Lock> try_lock() { return sem_.try_permit(); }

 private:
  AsyncSemaphore sem_{1};
};

// One stored wake-up: notify() wakes one waiter, or lets the next wait() pass at
// once when nobody waits. Several notify() calls without a waiter store one wake-up.
class Notify {
 public:
  Notify() : ch_(runtime_executor(), 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  Task<void> wait() {
    if (ch_.try_receive([](boost::system::error_code) {})) co_return;  // a stored wake-up
    boost::system::error_code ec;
    co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// What workers hand to the task that waits for them: push() stores an item and
// rings `wake`; take() returns everything stored so far.
template <class T>
class Inbox {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    wake.notify();
  }
  std::vector<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

  Notify wake;

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

// A one-way switch: once set, every current and future wait() returns at once.
class Signal {
 public:
  Signal() : ch_(runtime_executor(), 0) {}
  void set() { ch_.close(); }
  bool is_set() const { return !ch_.is_open(); }
  Task<void> wait() {
    if (is_set()) co_return;
    boost::system::error_code ec;
    co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace velto
