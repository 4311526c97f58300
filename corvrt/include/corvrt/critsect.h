// Recursive critical sections of libCorvRT. A section is owned by one native thread
// at a time and may be entered again by its owner. The caller owns the record; a
// section must be deleted by the thread that no longer needs it, while nobody holds it.
#pragma once
#include <cstdint>
#include <pthread.h>

constexpr uint32_t CRT_CRITSECT_MAGIC = 0x19790326;

struct CRTCRITSECT {
    uint32_t magic;    // CRT_CRITSECT_MAGIC while initialised
    uint32_t nesting;  // entries by the owner
    pthread_t owner;   // valid while nesting > 0
    pthread_mutex_t mutex;
    const char* name;
};

int CrtCritSectInitEx(CRTCRITSECT* cs, uint32_t flags, const char* name);
int CrtCritSectEnter(CRTCRITSECT* cs);
int CrtCritSectLeave(CRTCRITSECT* cs);
int CrtCritSectDelete(CRTCRITSECT* cs);
bool CrtCritSectIsInitialized(const CRTCRITSECT* cs);
// True when the calling native thread holds the section.
bool CrtCritSectIsOwner(const CRTCRITSECT* cs);
