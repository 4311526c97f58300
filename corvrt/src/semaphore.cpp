// Event semaphores on a mutex and a condition variable with the monotonic clock, so
// that wall-clock jumps never stretch or cut a wait.
#include "corvrt/semaphore.h"

#include "corvrt/mem.h"
#include "corvrt/status.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

// One record serves both kinds of event. The mutex guards signalled, while manual is fixed at
// creation and can be read without it.
struct CrtSemEventRec {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
    bool manual;
};
struct CrtSemEventMultiRec : CrtSemEventRec {};

namespace {

int create(CrtSemEventRec* ev, bool manual) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock in deadline_after, because pthread_cond_timedwait compares the absolute
    // deadline with the condition's own clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_mutex_init(&ev->mutex, nullptr);
    pthread_cond_init(&ev->cond, &attr);
    pthread_condattr_destroy(&attr);
    ev->signalled = false;
    ev->manual = manual;
    return CRT_OK;
}

// Turns a relative wait into an absolute time. 1500 ms added at 10 s and 700000000 ns gives 11 s
// and 1200000000 ns, which the carry turns into 12 s and 200000000 ns; tv_nsec must stay below one
// second.
timespec deadline_after(uint32_t ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += long(ms % 1000) * 1000000;
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

int signal(CrtSemEventRec* ev) {
    if (!ev) return CRT_E_INVALID_HANDLE;
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = true;
    // A manual-reset event releases all its waiters. An auto-reset one lets a single waiter
    // through, so waking one is enough.
    if (ev->manual)
        pthread_cond_broadcast(&ev->cond);
    else
        pthread_cond_signal(&ev->cond);
    pthread_mutex_unlock(&ev->mutex);
    return CRT_OK;
}

// An event that is already signalled returns at once, even with ms 0, which makes 0 a poll. The
// deadline is computed once, so repeated wakeups do not lengthen the wait.
int wait(CrtSemEventRec* ev, uint32_t ms) {
    if (!ev) return CRT_E_INVALID_HANDLE;
    timespec deadline = deadline_after(ms == CRT_INDEFINITE_WAIT ? 0 : ms);
    int rc = CRT_OK;
    pthread_mutex_lock(&ev->mutex);
    // A condition variable can wake without a signal, or another waiter may have taken it first,
    // so the flag is tested again after each wakeup.
    while (!ev->signalled) {
        int err = ms == CRT_INDEFINITE_WAIT ? pthread_cond_wait(&ev->cond, &ev->mutex)
                                            : pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline);
        if (err == ETIMEDOUT) {
            rc = CRT_E_TIMEOUT;
            break;
        }
    }
    // An auto-reset event is consumed here, still under the mutex, so that one signal satisfies
    // one waiter.
    if (rc == CRT_OK && !ev->manual) ev->signalled = false;
    pthread_mutex_unlock(&ev->mutex);
    return rc;
}

void destroy(CrtSemEventRec* ev) {
    pthread_cond_destroy(&ev->cond);
    pthread_mutex_destroy(&ev->mutex);
}

}  // namespace

int CrtSemEventCreate(CRTSEMEVENT* out) {
    auto* ev = static_cast<CrtSemEventRec*>(CrtMemAllocZTag(sizeof(CrtSemEventRec), CRT_MEM_TAG));
    if (!ev) return CRT_E_NO_MEMORY;
    create(ev, false);
    *out = ev;
    return CRT_OK;
}

int CrtSemEventSignal(CRTSEMEVENT ev) { return signal(ev); }
int CrtSemEventWaitNoResume(CRTSEMEVENT ev, uint32_t ms) { return wait(ev, ms); }

int CrtSemEventDestroy(CRTSEMEVENT ev) {
    // Destroying a null event succeeds, which lets cleanup code pass events that were never
    // created. Nobody may still be waiting on a live one.
    if (!ev) return CRT_OK;
    destroy(ev);
    CrtMemFree(ev);
    return CRT_OK;
}

int CrtSemEventMultiCreate(CRTSEMEVENTMULTI* out) {
    auto* ev = static_cast<CrtSemEventMultiRec*>(CrtMemAllocZTag(sizeof(CrtSemEventMultiRec), CRT_MEM_TAG));
    if (!ev) return CRT_E_NO_MEMORY;
    create(ev, true);
    *out = ev;
    return CRT_OK;
}

int CrtSemEventMultiSignal(CRTSEMEVENTMULTI ev) { return signal(ev); }
int CrtSemEventMultiWait(CRTSEMEVENTMULTI ev, uint32_t ms) { return wait(ev, ms); }

int CrtSemEventMultiReset(CRTSEMEVENTMULTI ev) {
    if (!ev) return CRT_E_INVALID_HANDLE;
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = false;
    pthread_mutex_unlock(&ev->mutex);
    return CRT_OK;
}

int CrtSemEventMultiDestroy(CRTSEMEVENTMULTI ev) {
    if (!ev) return CRT_OK;
    destroy(ev);
    CrtMemFree(ev);
    return CRT_OK;
}
