// CRDPChannel: the base of every static virtual channel. It is an output context bound
// to the channel's MCS id (given when the client joins, Setup) and adds reassembly of
// channel data that the client sends in chunks. The reassembly buffer is used by
// CRDP-IN; the channel lock guards the channel's own state in the derived classes.
#pragma once
#include "ctx.h"
#include "lock.h"
#include "utils.h"

// One piece of a message to send: the pieces go out as one stream of bytes.
struct CRDPBUFFER {
    const void* pv;
    uint32_t cb;
};

class CRDPChannel : public CRDPOutputCtx {
public:
    CRDPChannel() = default;
    ~CRDPChannel() override;
    virtual int ProcessChannel(const uint8_t* data, uint32_t cb) = 0;

    // The client joined the channel under that MCS id with those options.
    void Setup(uint32_t options, uint16_t id) {
        m_options = options;
        m_joined = true;
        SetChannelId(id);
    }
    bool Joined() const { return m_joined; }
    uint32_t Options() const { return m_options; }
    // Forgets the join and any partial message, for the next connection.
    virtual void ResetChannel();

    // Empties the buffer and makes room for the announced total; null without memory.
    uint8_t* ReassemblyBegin(uint32_t total);
    // Copies what is left of the packet, up to the announced total.
    void ReassemblyAppend(CRDPInputCtx* ctx);
    const uint8_t* ReassemblyData(uint32_t* filled) const {
        *filled = m_filled;
        return m_buffer;
    }
    // True between the first chunk of a message and its last.
    bool ReassemblyActive() const { return m_active; }
    // Ends the message: keeps a buffer of up to 64 KiB for the next one.
    void ReassemblyDone() {
        m_active = false;
        ReassemblyTrim();
    }
    // Keeps a buffer of up to 64 KiB for the next message; frees a larger one.
    void ReassemblyTrim();
    uint32_t ReassemblyCapacity() const { return m_capacity; }

protected:
    CRDPLock m_lock;

private:
    uint8_t* m_buffer = nullptr;
    uint32_t m_filled = 0;
    uint32_t m_total = 0;
    uint32_t m_capacity = 0;
    bool m_active = false;
    bool m_joined = false;
    uint32_t m_options = 0;
};
