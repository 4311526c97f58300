// Threads on pthreads. The record outlives the thread function for waitable threads
// until CrtThreadWait has joined it; a non-waitable thread frees its record itself.
#include "corvrt/thread.h"

#include "corvrt/mem.h"
#include "corvrt/semaphore.h"
#include "corvrt/status.h"
#include "corvrt/string.h"

#include <cerrno>
#include <ctime>

// Shared by the creator and the new thread. rc is written before doneEvent is signalled and read
// only after waiting for it.
struct CrtThreadRec {
    pthread_t native;
    PFNCRTTHREAD fn;
    void* user;
    bool waitable;
    int rc;
    CRTSEMEVENTMULTI userEvent;
    CRTSEMEVENTMULTI doneEvent;
    // Linux limits thread names to 16 bytes with the terminator, so longer names are cut to fit
    // pthread_setname_np.
    char name[16];
};

namespace {

thread_local CrtThreadRec* t_self = nullptr;

// Also handles a half-built record: it was allocated zeroed, and destroying a null event does
// nothing.
void free_record(CrtThreadRec* t) {
    CrtSemEventMultiDestroy(t->userEvent);
    CrtSemEventMultiDestroy(t->doneEvent);
    CrtMemFree(t);
}

void* trampoline(void* arg) {
    auto* t = static_cast<CrtThreadRec*>(arg);
    t_self = t;
    pthread_setname_np(pthread_self(), t->name);
    t->rc = t->fn(t, t->user);
    t_self = nullptr;
    // After the signal a waitable record belongs to the waiter, so the thread must not touch it
    // again.
    if (t->waitable)
        CrtSemEventMultiSignal(t->doneEvent);
    else
        free_record(t);
    return nullptr;
}

}  // namespace

int CrtThreadCreate(CRTTHREAD* out, PFNCRTTHREAD fn, void* user, size_t stack, uint32_t, uint32_t flags,
                    const char* name) {
    if (!fn || !name) return CRT_E_INVALID_PARAMETER;
    auto* t = static_cast<CrtThreadRec*>(CrtMemAllocZTag(sizeof(CrtThreadRec), CRT_MEM_TAG));
    if (!t) return CRT_E_NO_MEMORY;
    t->fn = fn;
    t->user = user;
    t->waitable = flags & CRT_THREAD_FLAGS_WAITABLE;
    CrtStrCopy(t->name, sizeof t->name, name);
    if (CrtSemEventMultiCreate(&t->userEvent) < 0 || CrtSemEventMultiCreate(&t->doneEvent) < 0) {
        free_record(t);
        return CRT_E_NO_MEMORY;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack) pthread_attr_setstacksize(&attr, stack);
    // Nobody joins a non-waitable thread, so it is detached to let the system reclaim it.
    if (!t->waitable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Stored before the start, as the new thread may read it at once, and a non-waitable one may
    // already have freed the record by the time pthread_create returns.
    if (out) *out = t;
    int err = pthread_create(&t->native, &attr, trampoline, t);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        if (out) *out = nullptr;
        free_record(t);
        return CRT_E_NO_MEMORY;
    }
    return CRT_OK;
}

// The user event is manual-reset: it stays signalled until CrtThreadUserReset.
int CrtThreadUserSignal(CRTTHREAD t) { return t ? CrtSemEventMultiSignal(t->userEvent) : CRT_E_INVALID_HANDLE; }

int CrtThreadUserWait(CRTTHREAD t, uint32_t ms) {
    return t ? CrtSemEventMultiWait(t->userEvent, ms) : CRT_E_INVALID_HANDLE;
}

int CrtThreadUserWaitNoResume(CRTTHREAD t, uint32_t ms) { return CrtThreadUserWait(t, ms); }

int CrtThreadUserReset(CRTTHREAD t) { return t ? CrtSemEventMultiReset(t->userEvent) : CRT_E_INVALID_HANDLE; }

// A timeout leaves the handle valid for another try. Success frees the record, so a thread can be
// waited for successfully only once.
int CrtThreadWait(CRTTHREAD t, uint32_t ms, int* rcThread) {
    if (!t || !t->waitable) return CRT_E_INVALID_HANDLE;
    // A thread waiting for itself would never see its own doneEvent.
    if (t == t_self) return CRT_E_WRONG_ORDER;
    int rc = CrtSemEventMultiWait(t->doneEvent, ms);
    if (rc < 0) return rc;
    // The thread may still be inside the signal call on doneEvent; joining it ensures that it is
    // finished with the record before that is freed.
    pthread_join(t->native, nullptr);
    if (rcThread) *rcThread = t->rc;
    free_record(t);
    return CRT_OK;
}

CRTTHREAD CrtThreadSelf() { return t_self; }
pthread_t CrtThreadNativeSelf() { return pthread_self(); }
const char* CrtThreadName(CRTTHREAD t) { return t ? t->name : nullptr; }

int CrtThreadSleep(uint32_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000};
    // An interrupted nanosleep stores the time left in ts, so the loop sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
    return CRT_OK;
}
