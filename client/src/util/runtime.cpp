#include "util/runtime.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <csignal>
#include <typeinfo>

#include "util/log.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {
unsigned worker_count() {
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 2u, 4u);
}
}  // namespace

void keep_libraries_through_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

struct Runtime::Worker {
  // One thread per context: it posts to itself without waking anyone.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

namespace {
thread_local asio::io_context* current_io = nullptr;
}

Runtime::Runtime() : blocking_(16) {
  keep_libraries_through_exit();
  // A write to a pipe or socket whose reader has gone (a child that exited before it
  // read its input) fails with EPIPE instead of ending the whole process. Children
  // start with every signal at its default again.
  std::signal(SIGPIPE, SIG_IGN);
  for (unsigned i = 0; i < worker_count(); ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    w->thread = std::thread([io = &w->io] {
      current_io = io;
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A completion handler threw outside any task: log it and keep serving.
          report_panic("runtime", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::get() { return process_wide<Runtime>(); }

asio::io_context& Runtime::io() {
  auto next = [this] { return next_.fetch_add(1, std::memory_order_relaxed) % workers_.size(); };
  // Work created on a worker is spread over all of them. A thread outside sends its
  // work to one worker of its own: a stream of requests from the window or from a
  // command line then finds that worker's caches warm.
  if (current_io) return workers_[next()]->io;
  thread_local std::size_t own = next();
  return workers_[own % workers_.size()]->io;
}

asio::io_context* Runtime::this_thread_io() { return current_io; }

void Runtime::shutdown() {
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  blocking_.stop();
  blocking_.join();
}

void report_panic(const std::string& where, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = std::string(typeid(e).name()) + "\n" + e.what();
  } catch (...) {
  }
  app_log_and_stderr("ERROR", "app", "程序内部错误（panic）：" + where + "\n" + what);
}

void report_task_end(const std::string& name, std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    report_panic("task " + name, ep);
  } catch (...) {
    report_panic("task " + name, ep);
  }
}

void TaskCancel::cancel() {
  cancelled_ = true;
  if (begun_) signal_.emit(asio::cancellation_type::terminal);
}

Task<void> run_unless_cancelled(Task<void> task, std::shared_ptr<TaskCancel> c) {
  if (c->cancelled_) throw boost::system::system_error(asio::error::operation_aborted);
  c->begun_ = true;
  co_await std::move(task);
}

void spawn_task(std::string name, Task<void> task) {
  asio::co_spawn(task_executor(), std::move(task),
                 [name = std::move(name)](std::exception_ptr ep) { report_task_end(name, ep); });
}

}  // namespace velto
