// Event semaphores of libCorvRT. An event (auto-reset) wakes one waiter and resets
// itself; a multi event (manual reset) stays signalled until reset and wakes all.
// Handles may be signalled and waited on from any thread; destroy only when no
// thread waits any more. Timeouts are milliseconds; CRT_INDEFINITE_WAIT waits forever.
#pragma once
#include <cstdint>

constexpr uint32_t CRT_INDEFINITE_WAIT = UINT32_MAX;

struct CrtSemEventRec;
struct CrtSemEventMultiRec;
using CRTSEMEVENT = CrtSemEventRec*;
using CRTSEMEVENTMULTI = CrtSemEventMultiRec*;

int CrtSemEventCreate(CRTSEMEVENT* ev);
int CrtSemEventSignal(CRTSEMEVENT ev);
// CRT_E_TIMEOUT when nothing signalled the event in time.
int CrtSemEventWaitNoResume(CRTSEMEVENT ev, uint32_t ms);
int CrtSemEventDestroy(CRTSEMEVENT ev);

int CrtSemEventMultiCreate(CRTSEMEVENTMULTI* ev);
int CrtSemEventMultiSignal(CRTSEMEVENTMULTI ev);
int CrtSemEventMultiReset(CRTSEMEVENTMULTI ev);
int CrtSemEventMultiWait(CRTSEMEVENTMULTI ev, uint32_t ms);
int CrtSemEventMultiDestroy(CRTSEMEVENTMULTI ev);
