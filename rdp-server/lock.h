// Locks of the plug-in: a runtime critical section owned by the object it guards
// (made with it, deleted with it; recursive, as the runtime's are), and the scoped
// guard that holds one for a block, in the manner of LevelDB's MutexLock. Both are
// annotated for clang's thread-safety analysis (-Wthread-safety), so that fields marked
// CRDP_GUARDED_BY are only touched with their lock held. Any thread.
#pragma once
#include <corvrt/corvrt.h>

#if defined(__clang__)
#define CRDP_TSA(x) __attribute__((x))
#else
#define CRDP_TSA(x)
#endif
#define CRDP_CAPABILITY(name) CRDP_TSA(capability(name))
#define CRDP_SCOPED_CAPABILITY CRDP_TSA(scoped_lockable)
#define CRDP_GUARDED_BY(lock) CRDP_TSA(guarded_by(lock))
#define CRDP_PT_GUARDED_BY(lock) CRDP_TSA(pt_guarded_by(lock))
#define CRDP_ACQUIRE(...) CRDP_TSA(acquire_capability(__VA_ARGS__))
#define CRDP_RELEASE(...) CRDP_TSA(release_capability(__VA_ARGS__))
#define CRDP_REQUIRES(...) CRDP_TSA(requires_capability(__VA_ARGS__))
#define CRDP_NO_THREAD_SAFETY_ANALYSIS CRDP_TSA(no_thread_safety_analysis)

class CRDP_CAPABILITY("critical section") CRDPLock {
public:
    CRDPLock();
    ~CRDPLock();
    CRDPLock(const CRDPLock&) = delete;
    CRDPLock& operator=(const CRDPLock&) = delete;

    // False when the runtime could not make the section (no memory): it cannot be entered.
    bool Valid() const { return m_cs != nullptr; }
    // False, and nothing held, only for a lock that is not Valid().
    bool Enter() CRDP_ACQUIRE();
    void Leave() CRDP_RELEASE();

private:
    CRTCRITSECT* m_cs = nullptr;
};

class CRDP_SCOPED_CAPABILITY CRDPLockGuard {
public:
    explicit CRDPLockGuard(CRDPLock& lock) CRDP_ACQUIRE(lock) : m_lock(lock), m_held(lock.Enter()) {}
    ~CRDPLockGuard() CRDP_RELEASE() CRDP_NO_THREAD_SAFETY_ANALYSIS {
        if (m_held) m_lock.Leave();
    }
    CRDPLockGuard(const CRDPLockGuard&) = delete;
    CRDPLockGuard& operator=(const CRDPLockGuard&) = delete;
    // False when the lock could not be entered (see CRDPLock::Valid).
    bool Held() const { return m_held; }

private:
    CRDPLock& m_lock;
    bool m_held;
};
