// Clocks of libCorvRT: monotonic time stamps for intervals and the wall clock.
// Safe from any thread.
#pragma once
#include <cstdint>

uint64_t CrtTimeMilliTS();
uint64_t CrtTimeNanoTS();

struct CRTTIMESPEC {
    int64_t nsSinceEpoch;
};
CRTTIMESPEC* CrtTimeNow(CRTTIMESPEC* t);
int64_t CrtTimeSpecGetMilli(const CRTTIMESPEC* t);
