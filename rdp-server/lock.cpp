#include "lock.h"

namespace {

bool lock_is_null(CRDPCRITSECT lock) { return reinterpret_cast<uintptr_t>(lock) < 4096; }

}  // namespace

int crdpCritSectCreate(const char*, CRDPCRITSECT* out) {
    *out = nullptr;
    auto* cs = static_cast<CRTCRITSECT*>(CrtMemAllocZTag(sizeof(CRTCRITSECT), CRT_MEM_TAG));
    if (!cs) return CRT_E_NO_MEMORY;
    // Every lock carries the same runtime name; the descriptive name is only the caller's.
    int rc = CrtCritSectInitEx(cs, 0, "CRDPCritSect");
    if (rc < 0) {
        CrtMemFree(cs);
        return rc;
    }
    *out = cs;
    return CRT_OK;
}

void crdpCritSectDelete(CRDPCRITSECT* lock) {
    if (lock_is_null(*lock)) return;
    if (CrtCritSectIsInitialized(*lock)) CrtCritSectDelete(*lock);
    CrtMemFree(*lock);
    *lock = nullptr;
}

int crdpCritSectEnter(CRDPCRITSECT lock) {
    return lock_is_null(lock) ? CRT_E_INVALID_PARAMETER : CrtCritSectEnter(lock);
}

void crdpCritSectLeave(CRDPCRITSECT lock) {
    if (!lock_is_null(lock)) CrtCritSectLeave(lock);
}

bool crdpCritSectIsInitialized(CRDPCRITSECT lock) { return !lock_is_null(lock) && CrtCritSectIsInitialized(lock); }

bool crdpCritSectIsOwner(CRDPCRITSECT lock) { return !lock_is_null(lock) && CrtCritSectIsOwner(lock); }
