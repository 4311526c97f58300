// How far a long operation has come: the page event "progress" and the process-wide
// record of the current phase.
//
// Long operations (creating, starting, reconnecting and upgrading a VM, installing
// the hypervisor, downloading the image) report here and never through their
// command's result. emit_progress() sets the phase in TaskState, logs the message
// (INFO, tag "task") and sends the event; emit_stage() reports a stage of the start
// pipeline without touching TaskState. Delivery to the page never fails the caller.
//
// Thread-safe: reports may come from several tasks at once. TaskState has its own
// lock, held only while its text is read or replaced, never across a wait.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/handler.hpp"

namespace velto {

// The phase word of the last report sent through emit_progress (or by the image
// download), "" until the first one.
struct TaskState {
  std::string step;
};

// TaskState under its lock, until the returned holder is destroyed.
class TaskStateLock {
 public:
  explicit TaskStateLock(std::unique_lock<std::mutex> lock, TaskState& state) : lock_(std::move(lock)), state_(state) {}
  TaskState* operator->() { return &state_; }
  TaskState& operator*() { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  TaskState& state_;
};
TaskStateLock lock_task_state();

// The payload of "progress": step, optional sub, pct (null when absent, NaN or
// infinite) and msg. Keys in sorted order.
json progress_payload(std::string_view step, std::optional<std::string_view> sub, std::optional<double> pct,
                      std::string_view msg);

void emit_progress(App& app, std::string_view step, std::optional<double> pct, std::string_view msg);
void emit_stage(App& app, std::string_view step, std::string_view sub, std::string_view msg);

}  // namespace velto
