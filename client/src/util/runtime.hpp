// The async runtime: a few worker threads, each running an io_context of its own,
// and a separate blocking pool for work that must not stall them (hashing, large
// file I/O, calls into blocking libraries).
//
// Work created on a worker is spread over the workers in turn; a thread outside the
// runtime sends its work to one worker of its own. A task, a strand or an I/O object
// stays on the worker it was given. A thread that waits for a socket is
// then the one that handles its data and resumes the task waiting for it, without
// handing either to another thread; on a short request that hand-over costs more
// than the exchange itself.
//
// The runtime is process-wide and starts on first use. spawn_task() runs a detached
// coroutine whose exceptions are caught and logged as an internal error, so no
// exception ever escapes a task; the exit ends those tasks with end_spawned_tasks()
// before its last line. block_on() lets plain threads (velto-dev, tests) wait for a
// coroutine. Everything here is thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/process_wide.hpp"

namespace velto {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  static Runtime& get();

  // A worker's context, chosen as above.
  asio::io_context& io();
  asio::any_io_executor executor() { return io().get_executor(); }
  // The context run by the calling thread; null outside the workers.
  static asio::io_context* this_thread_io();
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the worker threads and the blocking pool and waits for them.
  void shutdown();

 private:
  template <class T>
  friend T& process_wide();
  Runtime();
  ~Runtime();
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  asio::thread_pool blocking_;
};

// The runtime's threads are never joined: at exit they may still be inside libcurl
// or OpenSSL (a background request started by a command that has finished). Stops
// OpenSSL from tearing itself down in its exit handler under them. Takes effect only
// before the first OpenSSL call, so main calls it first; the runtime calls it too.
void keep_libraries_through_exit();

inline asio::any_io_executor runtime_executor() { return Runtime::get().executor(); }

// A fresh strand on the runtime: the executor of one task. A task and the
// operations it awaits side by side (`||`, `&&`) then never run on two threads at
// once, which their shared cancellation slots require.
inline asio::any_io_executor task_executor() { return asio::make_strand(runtime_executor()); }

// Logs an exception that reached a task boundary as the internal-error line, and
// writes that line to standard error too.
void report_panic(const std::string& where, std::exception_ptr ep);

// Reports how a task named `name` ended: an exception other than cancellation is
// logged as an internal error.
void report_task_end(const std::string& name, std::exception_ptr ep);

// What the exit does with a task of spawn_task. End: it is cancelled and awaited.
// Outlive: it is left alone; only for a task that does nothing but reap a program
// meant to outlive the client (an opener, an editor or terminal, the VM's window,
// the updater script), which ending the task would kill.
enum class AtExit { End, Outlive };

// Runs `task` detached on the runtime, on its own strand. `name` appears in the log when it throws;
// a task that ends because it was cancelled is not an error. Once end_spawned_tasks
// has begun, a task to be ended at exit is refused: it never starts.
void spawn_task(std::string name, Task<void> task, AtExit at_exit = AtExit::End);

// The exit's end of the work the client started: cancels every running task of
// spawn_task (but those that outlive the client), refuses every later one, and waits
// up to `bound` of project time for them to end. Those still running after that are
// named in one WARN line and returned. Blocks the caller: never call it on the runtime.
std::vector<std::string> end_spawned_tasks(std::chrono::steady_clock::duration bound);

// Cancels one task started by co_spawn_cancellable. Used on the task's strand only.
// Asio's co_spawn lets the exception of a task cancelled before its first step
// escape the runtime, and the spawn's completion handler is then never called; so a
// task cancelled before it has begun never begins, and ends as cancelled.
class TaskCancel {
 public:
  void cancel();
  asio::cancellation_slot signal_slot() { return signal_.slot(); }

 private:
  friend Task<void> run_unless_cancelled(Task<void> task, std::shared_ptr<TaskCancel> c);
  bool begun_ = false;
  bool cancelled_ = false;
  asio::cancellation_signal signal_;
};

Task<void> run_unless_cancelled(Task<void> task, std::shared_ptr<TaskCancel> c);

// co_spawn of `task` on `strand`, cancellable through `c` at any time; `handler`
// gets the task's exception, if any.
template <class Handler>
void co_spawn_cancellable(asio::any_io_executor strand, Task<void> task, std::shared_ptr<TaskCancel> c,
                          Handler handler) {
  auto slot = c->signal_slot();
  asio::co_spawn(std::move(strand), run_unless_cancelled(std::move(task), std::move(c)),
                 asio::bind_cancellation_slot(slot, std::move(handler)));
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with
// f's result. An exception thrown by f is rethrown in the caller.
template <class F>
auto on_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The completion token is bound to the target executor: that is what moves the
  // coroutine's resumption onto it (a plain use_awaitable resumes at home).
  auto home = co_await asio::this_coro::executor;
  auto pool = Runtime::get().blocking_pool().get_executor();
  co_await asio::post(pool, asio::bind_executor(pool, asio::use_awaitable));
  std::exception_ptr ep;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (...) {
      ep = std::current_exception();
    }
    co_await asio::post(home, asio::bind_executor(home, asio::use_awaitable));
    if (ep) std::rethrow_exception(ep);
  } else {
    std::optional<R> out;
    try {
      out.emplace(f());
    } catch (...) {
      ep = std::current_exception();
    }
    co_await asio::post(home, asio::bind_executor(home, asio::use_awaitable));
    if (ep) std::rethrow_exception(ep);
    co_return std::move(*out);
  }
}

// Runs `task` on the runtime (on its own strand) and blocks the calling (non-runtime) thread until it
// ends. Exceptions are rethrown to the caller.
template <class T>
T block_on(Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(task_executor(), std::move(task), [&done](std::exception_ptr ep) {
      if (ep)
        done.set_exception(ep);
      else
        done.set_value();
    });
  } else {
    asio::co_spawn(task_executor(), std::move(task), [&done](std::exception_ptr ep, T value) {
      if (ep)
        done.set_exception(ep);
      else
        done.set_value(std::move(value));
    });
  }
  return fut.get();
}

}  // namespace velto
