/*
 * Wraps a heap-allocated runtime critical section whose failed creation leaves a null pointer,
 * which Enter reports as false.
 */
#include "lock.h"

CRDPLock::CRDPLock() {
    auto* cs = static_cast<CRTCRITSECT*>(CrtMemAllocZTag(sizeof(CRTCRITSECT), CRT_MEM_TAG));
    // Every lock carries the same runtime name.
    if (cs && CrtCritSectInitEx(cs, 0, "CRDPCritSect") < 0) {
        // An uninitialised section is dropped, so non-null always means usable.
        CrtMemFree(cs);
        cs = nullptr;
    }
    m_cs = cs;
}

CRDPLock::~CRDPLock() {
    if (!m_cs) return;
    if (CrtCritSectIsInitialized(m_cs)) CrtCritSectDelete(m_cs);
    CrtMemFree(m_cs);
}

bool CRDPLock::Enter() CRDP_NO_THREAD_SAFETY_ANALYSIS { return m_cs && CrtCritSectEnter(m_cs) >= 0; }

void CRDPLock::Leave() CRDP_NO_THREAD_SAFETY_ANALYSIS {
    if (m_cs) CrtCritSectLeave(m_cs);
}
