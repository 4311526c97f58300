// CRDPStream: one per client, the output context through which all display output
// goes. Writers open a block of a type (orders, bitmap, pointer, palette, synchronize),
// write at most the room they asked for and end it; consecutive blocks of a mergeable
// type share one update header. Flush sends the blocks as few packets as possible
// through the client's protocol object. Used only by CRDP-OUT, or under the client's
// output use flag.
#pragma once
#include "ctx.h"

class CRDPShareSender;

enum CRDPBlockType : int32_t {
    CRDP_BLOCK_NONE = 0,
    CRDP_BLOCK_ORDERS = 1,
    CRDP_BLOCK_BITMAP = 2,
    CRDP_BLOCK_POINTER = 3,
    CRDP_BLOCK_PALETTE = 4,
    CRDP_BLOCK_SYNCHRONIZE = 5,
};

// What the stream needs of the protocol object: whether the client takes fast-path
// output, and the share-data send of a prepared run of blocks.
class CRDPShareSender {
public:
    virtual ~CRDPShareSender() = default;
    virtual bool FastPathOutput() const = 0;
    virtual int SendShareData(bool fastPath, CRDPOutputCtx* ctx) = 0;
};

class CRDPStream : public CRDPOutputCtx {
public:
    static constexpr int kMaxBlocks = 63;
    static constexpr uint32_t kDataSize = 65472;
    static constexpr uint32_t kHeadroom = 64;  // room for the lower layers' headers

    using HeaderWriter = void (*)(uint8_t* header, uint32_t payloadLength, int32_t items);
    struct Block {
        int32_t type;
        bool fastPath;
        uint8_t* header;
        int32_t items;
        uint8_t* payloadStart;
        uint8_t* payloadEnd;
        uint8_t* itemPos;
        uint16_t room;
        HeaderWriter writer;
    };

    explicit CRDPStream(CRDPShareSender* sender = nullptr) : m_sender(sender) { Reset(); }
    void SetSender(CRDPShareSender* sender) { m_sender = sender; }

    uint8_t* BeginBlock(int32_t type, uint16_t room);
    void EndBlock(uint8_t* pos, uint32_t written);
    int Flush();
    void Reset();

    // Update blocks the server writes on its own.
    int WritePalette();
    int WriteSynchronize();

    int BlockCount() const { return m_last + 1; }
    const Block& BlockAt(int i) const { return m_blocks[i]; }

private:
    void CloseLast();

    Block m_blocks[kMaxBlocks];
    uint8_t m_buffer[kHeadroom + kDataSize];
    uint8_t* m_write = nullptr;
    uint8_t* m_end = nullptr;
    CRDPShareSender* m_sender;
    int32_t m_last = -1;
    bool m_open = false;
};
