// CRDPChannel: the base of every static virtual channel. It is an output context bound
// to the channel's MCS id and adds reassembly of channel data that the client sends in
// chunks. The reassembly buffer is used by CRDP-IN; the channel lock guards the
// channel's own state in the derived classes.
#pragma once
#include "ctx.h"
#include "utils.h"

class CRDPChannel : public CRDPOutputCtx {
public:
    CRDPChannel();
    ~CRDPChannel() override;
    virtual int ProcessChannel(const uint8_t* data, uint32_t cb) = 0;

    // Empties the buffer and makes room for the announced total; null without memory.
    uint8_t* ReassemblyBegin(uint32_t total);
    // Copies what is left of the packet, as far as the capacity allows.
    void ReassemblyAppend(CRDPInputCtx* ctx);
    const uint8_t* ReassemblyData(uint32_t* filled) const {
        *filled = m_filled;
        return m_buffer;
    }
    // Keeps a buffer of up to 64 KiB for the next message; frees a larger one.
    void ReassemblyTrim();
    uint32_t ReassemblyCapacity() const { return m_capacity; }

protected:
    CRDPCRITSECT m_lock = nullptr;

private:
    uint8_t* m_buffer = nullptr;
    uint32_t m_filled = 0;
    uint32_t m_capacity = 0;
};
