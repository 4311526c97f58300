// Recursive critical sections on a plain pthread mutex: the owner and nesting count
// are kept here so that re-entry and ownership checks need no recursive mutex type.
#include "corvrt/critsect.h"

#include "corvrt/status.h"

#include <atomic>

namespace {

bool owned_by_caller(const CRTCRITSECT* cs) {
    // The owner field is written only by the owner, so a thread that finds itself
    // there really holds the section.
    return __atomic_load_n(&cs->nesting, __ATOMIC_ACQUIRE) > 0 &&
           pthread_equal(__atomic_load_n(&cs->owner, __ATOMIC_ACQUIRE), pthread_self());
}

}  // namespace

int CrtCritSectInitEx(CRTCRITSECT* cs, uint32_t, const char* name) {
    if (!cs) return CRT_E_INVALID_PARAMETER;
    cs->nesting = 0;
    cs->owner = pthread_t{};
    cs->name = name;
    if (pthread_mutex_init(&cs->mutex, nullptr) != 0) return CRT_E_NO_MEMORY;
    cs->magic = CRT_CRITSECT_MAGIC;
    return CRT_OK;
}

int CrtCritSectEnter(CRTCRITSECT* cs) {
    if (!CrtCritSectIsInitialized(cs)) return CRT_E_INVALID_HANDLE;
    // Other threads read the nesting count while they look for their own ownership,
    // so even the owner's changes to it are atomic.
    if (owned_by_caller(cs)) {
        __atomic_fetch_add(&cs->nesting, 1u, __ATOMIC_RELAXED);
        return CRT_OK;
    }
    if (pthread_mutex_lock(&cs->mutex) != 0) return CRT_E_SEM_DESTROYED;
    __atomic_store_n(&cs->owner, pthread_self(), __ATOMIC_RELEASE);
    __atomic_store_n(&cs->nesting, 1u, __ATOMIC_RELEASE);
    return CRT_OK;
}

int CrtCritSectLeave(CRTCRITSECT* cs) {
    if (!CrtCritSectIsInitialized(cs)) return CRT_E_INVALID_HANDLE;
    if (!owned_by_caller(cs)) return CRT_E_NOT_OWNER;
    if (__atomic_load_n(&cs->nesting, __ATOMIC_RELAXED) > 1) {
        __atomic_fetch_sub(&cs->nesting, 1u, __ATOMIC_RELAXED);
        return CRT_OK;
    }
    __atomic_store_n(&cs->nesting, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&cs->owner, pthread_t{}, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&cs->mutex);
    return CRT_OK;
}

int CrtCritSectDelete(CRTCRITSECT* cs) {
    if (!CrtCritSectIsInitialized(cs)) return CRT_E_INVALID_HANDLE;
    cs->magic = 0;
    pthread_mutex_destroy(&cs->mutex);
    return CRT_OK;
}

bool CrtCritSectIsInitialized(const CRTCRITSECT* cs) { return cs && cs->magic == CRT_CRITSECT_MAGIC; }

bool CrtCritSectIsOwner(const CRTCRITSECT* cs) { return CrtCritSectIsInitialized(cs) && owned_by_caller(cs); }
