// The output queue: everything that must reach a client but is produced off CRDP-OUT
// is posted here as an event {type, client id (0 = all), private copy of the data}.
// Any thread pushes; only CRDP-OUT pops and carries events out, in the order posted.
// The lock is held only while linking and unlinking.
#pragma once
#include "lock.h"
#include "utils.h"

enum : int32_t {
    CRDP_OUT_HIDE_POINTER = 4,
    CRDP_OUT_POINTER = 5,
    CRDP_OUT_AUDIO_VOLUME = 6,
    CRDP_OUT_USB = 7,
    CRDP_OUT_PALETTE = 9,
    CRDP_OUT_AUDIO_COMPLETION = 10,
    CRDP_OUT_SYNCHRONIZE = 11,
    CRDP_OUT_CLIPBOARD = 20,
    CRDP_OUT_CLIPBOARD_PACKET = 21,
    CRDP_OUT_DVC_CAPABILITIES = 30,
    CRDP_OUT_AUDIO_INPUT_PDU = 40,
    CRDP_OUT_AUDIO_INPUT_OPEN = 41,
    CRDP_OUT_AUDIO_INPUT_CLOSE = 42,
    CRDP_OUT_UTCINFO = 50,
    CRDP_OUT_UTCINFO_STATUS = 51,
    CRDP_OUT_RDPDR_IO = 60,
    CRDP_OUT_TSMF_RAW = 70,
    CRDP_OUT_VIDEO_FIRST = 100,
    CRDP_OUT_VIDEO_REGION = 100,
    CRDP_OUT_VIDEO_END = 101,
    CRDP_OUT_VIDEO_CLIENT_FLAG = 103,
    CRDP_OUT_DISPLAY_OFF = 104,
    CRDP_OUT_DISPLAY_ON = 105,
    CRDP_OUT_VIDEO_CLIENT_SETTINGS = 106,
    CRDP_OUT_VIDEO_LAST = 107,
    CRDP_OUT_VIDEO_ACTIVATED = 107,
    CRDP_OUT_CALL = 1000,
};

struct OutputEvent {
    OutputEvent* next;
    OutputEvent* prev;
    uint32_t clientId;
    int32_t type;
    void* data;
    uint32_t cbData;
};

// Data of a CRDP_OUT_CALL event: the function runs on CRDP-OUT for the client.
class CRDPClient;
using PFNCRDPOUTPUTCALL = void (*)(CRDPClient* client, const void* data);

// Events for clients whose output is paused while they are activated (again). They wait
// here, in the order posted, until the client takes output again or is gone. Only
// CRDP-OUT uses it, so it has no lock.
class HeldOutput {
public:
    ~HeldOutput();
    bool Holds(uint32_t clientId) const;
    // Beyond the limit the oldest event is dropped: true when that happened.
    bool Hold(OutputEvent* ev);
    // Empties the list and returns its first event; the rest follow through `next`.
    OutputEvent* TakeAll();
    // Takes out the events of one client, in order, as TakeAll; the others stay.
    OutputEvent* TakeFor(uint32_t clientId);
    bool Empty() const { return !m_first; }

private:
    static constexpr uint32_t kLimit = 1024;
    OutputEvent* m_first = nullptr;
    OutputEvent* m_last = nullptr;
    uint32_t m_count = 0;
};

class OutputQueue {
public:
    ~OutputQueue();
    static OutputEvent* CreateEvent(int32_t type, uint32_t clientId, const void* data, uint32_t cb);
    static void FreeEvent(OutputEvent* ev);
    void Push(OutputEvent* ev);
    OutputEvent* Pop();

private:
    CRDPLock m_lock;
    OutputEvent* m_first CRDP_GUARDED_BY(m_lock) = nullptr;
    OutputEvent* m_last CRDP_GUARDED_BY(m_lock) = nullptr;
};
