// The one holder of process-wide facts: the log ring, the runtime, the file locks,
// the caches the areas keep for the whole process, the flags beside AppState.
//
// process_wide<T>() is the single object of type T for the process: made on first
// use (thread-safe), never destroyed. Tasks, detached threads and the log may still
// reach such an object while static objects are torn down at exit, so none may go
// away before the process does. T names the fact: give every fact a struct of its
// own (a bare std::mutex would be shared by everyone who asks for one).
#pragma once

#include <new>

namespace velto {

template <class T>
T& process_wide() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = ::new (static_cast<void*>(storage)) T();
  return *object;
}

}  // namespace velto
