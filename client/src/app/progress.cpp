/*
 * Records the phase of a long operation and reports its progress to the log and the page. Both
 * reports build their event with progress_payload.
 */
#include "app/progress.hpp"

#include <cmath>

#include "app/app_state.hpp"
#include "util/log.hpp"

namespace velto {

namespace {

struct TaskStateHolder {
  std::mutex mu;
  TaskState state;
};

TaskStateHolder& holder() { return process_wide<TaskStateHolder>(); }

}  // namespace

TaskStateLock lock_task_state() {
  auto& h = holder();
  return TaskStateLock(std::unique_lock(h.mu), h.state);
}

json progress_payload(std::string_view step, std::optional<std::string_view> sub, std::optional<double> pct,
                      std::string_view msg) {
  json payload;
  payload["msg"] = msg;
  // JSON has no NaN or infinity, so a percentage computed as 0.0/0.0 goes out as null.
  payload["pct"] = pct && std::isfinite(*pct) ? json(*pct) : json(nullptr);
  payload["step"] = step;
  if (sub) payload["sub"] = *sub;
  return payload;
}

void emit_progress(App& app, std::string_view step, std::optional<double> pct, std::string_view msg) {
  // The temporary lock ends with this statement, so logging and sending the event run without it.
  lock_task_state()->step = step;
  app_log("INFO", "task", msg);
  emit_event(app, "progress", progress_payload(step, std::nullopt, pct, msg));
}

void emit_stage(App& app, std::string_view step, std::string_view sub, std::string_view msg) {
  app_log("INFO", "task", msg);
  emit_event(app, "progress", progress_payload(step, sub, std::nullopt, msg));
}

}  // namespace velto
