// The one holder of process-wide facts: the log ring, the runtime, the file locks,
// the caches the areas keep for the whole process, the flags beside AppState.
//
// process_wide<T>() is the single object of type T for the process: made on first
// use (thread-safe), never destroyed. Tasks, detached threads and the log may still
// reach such an object while static objects are torn down at exit, so none may go
// away before the process does. T names the fact: give every fact a struct of its
// own (a bare std::mutex would be shared by everyone who asks for one).
//
// Guarded<T> is a value behind its own plain mutex, the usual shape of such a fact:
// lock() hands the value out locked for as long as the returned handle lives. Hold
// it only for a few operations, never across a wait.
#pragma once

#include <mutex>
#include <new>
#include <utility>

namespace velto {

template <class T>
T& process_wide() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = ::new (static_cast<void*>(storage)) T();
  return *object;
}

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(value) {}
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked lock() { return Locked(std::unique_lock(mu_), value_); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace velto
