// Named threads of libCorvRT. A thread created waitable keeps its handle until
// CrtThreadWait has collected its result; the name (at most 15 characters shown by
// the system) is what `ps -L` lists. Each thread has a user event (manual reset) that
// other threads signal to tell it something, and that it may wait on.
// CrtThreadSelf is NIL on threads that the runtime did not create.
#pragma once
#include <cstdint>
#include <pthread.h>

struct CrtThreadRec;
using CRTTHREAD = CrtThreadRec*;
constexpr CRTTHREAD NIL_CRTTHREAD = nullptr;

using PFNCRTTHREAD = int (*)(CRTTHREAD self, void* user);

enum CrtThreadType : uint32_t { CRT_THREAD_TYPE_DEFAULT = 0, CRT_THREAD_TYPE_IO = 7 };
constexpr uint32_t CRT_THREAD_FLAGS_WAITABLE = 1;

int CrtThreadCreate(CRTTHREAD* thread, PFNCRTTHREAD fn, void* user, size_t stack, uint32_t type, uint32_t flags,
                    const char* name);
int CrtThreadUserSignal(CRTTHREAD thread);
int CrtThreadUserWait(CRTTHREAD thread, uint32_t ms);
int CrtThreadUserWaitNoResume(CRTTHREAD thread, uint32_t ms);
int CrtThreadUserReset(CRTTHREAD thread);
// Waits for a waitable thread to end; on success its handle is gone and *rcThread
// (when given) holds the thread function's result. CRT_E_TIMEOUT keeps the handle.
int CrtThreadWait(CRTTHREAD thread, uint32_t ms, int* rcThread);
CRTTHREAD CrtThreadSelf();
pthread_t CrtThreadNativeSelf();
int CrtThreadSleep(uint32_t ms);
const char* CrtThreadName(CRTTHREAD thread);
