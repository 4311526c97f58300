/*
 * Reads the monotonic clock for measuring spans and the real-time clock for dates, both as
 * nanosecond counts, from which milliseconds are cut by integer division.
 */
#include "corvrt/time.h"

#include <ctime>

uint64_t CrtTimeNanoTS() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t CrtTimeMilliTS() { return CrtTimeNanoTS() / 1000000; }

CRTTIMESPEC* CrtTimeNow(CRTTIMESPEC* t) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    t->nsSinceEpoch = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return t;
}

int64_t CrtTimeSpecGetMilli(const CRTTIMESPEC* t) { return t->nsSinceEpoch / 1000000; }
