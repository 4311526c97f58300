#include "util/runtime.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <typeinfo>

#include "util/clock.hpp"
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
  for (unsigned i = 0; i < worker_count(); ++i) {
    workers_.push_back(std::make_unique<Worker>());
    // Each context's reactor (its epoll, eventfd and timer descriptors) is made now,
    // not by the first timer of a task that happens to run there: with the process
    // out of descriptors, that task would fail where it only had to wait.
    asio::steady_timer make_reactor(workers_.back()->io);
  }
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

namespace {

// The tasks of spawn_task that the exit ends, from their spawn until their
// completion handler has run.
struct SpawnedTasks {
  struct Live {
    std::string name;
    asio::any_io_executor strand;
    std::shared_ptr<TaskCancel> cancel;
  };
  std::mutex mu;
  std::condition_variable ended;
  bool closed = false;  // the exit has begun: no task starts any more
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Live> live;
};

// "a、b（2 个）" for the names a, b, b.
std::string names_text(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (auto it = names.begin(); it != names.end();) {
    auto next = std::find_if(it, names.end(), [&](const std::string& n) { return n != *it; });
    if (!out.empty()) out += "、";
    out += *it;
    if (auto n = next - it; n > 1) out += "（" + std::to_string(n) + " 个）";
    it = next;
  }
  return out;
}

}  // namespace

void spawn_task(std::string name, Task<void> task, AtExit at_exit) {
  if (at_exit == AtExit::Outlive) {
    asio::co_spawn(task_executor(), std::move(task),
                   [name = std::move(name)](std::exception_ptr ep) { report_task_end(name, ep); });
    return;
  }
  auto& tasks = process_wide<SpawnedTasks>();
  auto strand = task_executor();
  auto cancel = std::make_shared<TaskCancel>();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(tasks.mu);
    if (tasks.closed) return;
    id = tasks.next_id++;
    tasks.live.emplace(id, SpawnedTasks::Live{name, strand, cancel});
  }
  co_spawn_cancellable(std::move(strand), std::move(task), std::move(cancel),
                       [id, name = std::move(name)](std::exception_ptr ep) {
                         // Whatever the task reports comes before the exit's last line.
                         report_task_end(name, ep);
                         auto& tasks = process_wide<SpawnedTasks>();
                         std::lock_guard lk(tasks.mu);
                         tasks.live.erase(id);
                         tasks.ended.notify_all();
                       });
}

std::vector<std::string> end_spawned_tasks(std::chrono::steady_clock::duration bound) {
  auto& tasks = process_wide<SpawnedTasks>();
  const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
  std::vector<std::string> running;
  {
    std::unique_lock lk(tasks.mu);
    tasks.closed = true;
    // On each task's strand, where its cancellation slot lives; post never runs the
    // handler here, under the lock.
    for (const auto& [id, t] : tasks.live) asio::post(t.strand, [c = t.cancel] { c->cancel(); });
    tasks.ended.wait_until(lk, deadline, [&] { return tasks.live.empty(); });
    for (const auto& [id, t] : tasks.live) running.push_back(t.name);
  }
  if (!running.empty())
    app_log("WARN", "app",
            "退出时还有 " + std::to_string(running.size()) + " 个后台任务在 " + seconds_text(bound) +
                " 秒内没有结束：" + names_text(running));
  return running;
}

}  // namespace velto
