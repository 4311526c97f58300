// The output queue: events for CRDP-OUT, in the order they were posted.
#include "output.h"

#include "lock.h"
#include "rdpdr.h"
#include "utils.h"

#include <cstring>
#include <utility>

// CRDP-OUT frees what is queued when it ends; a server whose output thread never ran
// leaves the rest here.
OutputQueue::~OutputQueue() {
    while (OutputEvent* ev = Pop()) FreeEvent(ev);
}

// The event and its copy of the data are one allocation, the data right behind the header, so
// freeing the event frees both. Without data the pointer and the size stay zero, even when cb is
// not.
OutputEvent* OutputQueue::CreateEvent(int32_t type, uint32_t clientId, const void* data, uint32_t cb) {
    auto* ev = static_cast<OutputEvent*>(CrtMemAllocZTag(sizeof(OutputEvent) + cb, CRT_MEM_TAG));
    if (!ev) return nullptr;
    ev->type = type;
    ev->clientId = clientId;
    if (data) {
        ev->data = ev + 1;
        ev->cbData = cb;
        memcpy(ev->data, data, cb);
    }
    return ev;
}

void OutputQueue::FreeEvent(OutputEvent* ev) {
    if (!ev) return;
    // A clipboard event owns the buffer named by the second word of its record.
    if (ev->type == CRDP_OUT_CLIPBOARD && ev->data && ev->cbData >= 16) {
        void* owned;
        memcpy(&owned, static_cast<uint8_t*>(ev->data) + 8, sizeof owned);
        CrtMemFree(owned);
    }
    // A device I/O request item holds a reference to its request.
    if (ev->type == CRDP_OUT_RDPDR_IO) rdpdrFreeEventItem(static_cast<const uint8_t*>(ev->data), ev->cbData);
    CrtMemFree(ev);
}

// Takes ownership whatever happens: when the lock is not obtained the event is freed here, so the
// caller must not touch it after the call.
void OutputQueue::Push(OutputEvent* ev) {
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) {
        FreeEvent(ev);
        return;
    }
    ev->next = nullptr;
    ev->prev = m_last;
    if (m_last)
        m_last->next = ev;
    else
        m_first = ev;
    m_last = ev;
}

OutputEvent* OutputQueue::Pop() {
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return nullptr;
    OutputEvent* ev = m_first;
    if (ev) {
        m_first = ev->next;
        if (m_first)
            m_first->prev = nullptr;
        else
            m_last = nullptr;
        // The caller owns the event from here, and no link leads back into the queue.
        ev->next = ev->prev = nullptr;
    }
    return ev;
}

HeldOutput::~HeldOutput() {
    // The next pointer is read before the event that holds it is freed.
    for (OutputEvent* ev = TakeAll(); ev;) OutputQueue::FreeEvent(std::exchange(ev, ev->next));
}

bool HeldOutput::Holds(uint32_t clientId) const {
    for (const OutputEvent* ev = m_first; ev; ev = ev->next)
        if (ev->clientId == clientId) return true;
    return false;
}

bool HeldOutput::Hold(OutputEvent* ev) {
    ev->next = nullptr;
    ev->prev = m_last;
    (m_last ? m_last->next : m_first) = ev;
    m_last = ev;
    // The new event is linked before the limit is checked, so the 1025th pushes out the first. The
    // list then has more than one event, and m_first is not null below.
    if (++m_count <= kLimit) return false;
    OutputEvent* oldest = m_first;
    m_first = oldest->next;
    m_first->prev = nullptr;
    m_count--;
    OutputQueue::FreeEvent(oldest);
    return true;
}

OutputEvent* HeldOutput::TakeAll() {
    OutputEvent* first = m_first;
    m_first = m_last = nullptr;
    m_count = 0;
    return first;
}

// Moves the matching events to a list of their own in one pass. Each is unlinked through its old
// links before these are overwritten, and next is saved first because the loop still needs it.
OutputEvent* HeldOutput::TakeFor(uint32_t clientId) {
    OutputEvent *first = nullptr, *last = nullptr;
    for (OutputEvent* ev = m_first; ev;) {
        OutputEvent* next = ev->next;
        if (ev->clientId == clientId) {
            (ev->prev ? ev->prev->next : m_first) = next;
            (next ? next->prev : m_last) = ev->prev;
            m_count--;
            ev->prev = last;
            ev->next = nullptr;
            (last ? last->next : first) = ev;
            last = ev;
        }
        ev = next;
    }
    return first;
}
