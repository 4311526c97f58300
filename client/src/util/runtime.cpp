#include "util/runtime.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <csignal>
#include <typeinfo>

#include "logbuf.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {
unsigned worker_count() {
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 2u, 4u);
}
}  // namespace

void keep_libraries_through_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

Runtime::Runtime() : work_(io_.get_executor()), blocking_(16) {
  keep_libraries_through_exit();
  // A write to a pipe or socket whose reader has gone (a child that exited before it
  // read its input) fails with EPIPE instead of ending the whole process. Children
  // start with every signal at its default again.
  std::signal(SIGPIPE, SIG_IGN);
  for (unsigned i = 0; i < worker_count(); ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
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

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  workers_.clear();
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

void spawn_task(std::string name, Task<void> task) {
  asio::co_spawn(task_executor(), std::move(task),
                 [name = std::move(name)](std::exception_ptr ep) { report_task_end(name, ep); });
}

}  // namespace velto
