// The guest's sound on its way to the clients: the host's frames are checked against
// their format word and queued in chunks of 200 ms of input, each due for sending a
// fixed time after its play time, so that a client starts with two chunks in hand. The
// queue is not locked: the server appends on the host's audio thread and takes due
// chunks on CRDP-OUT under its "AudioData" lock. A client's PDUs are read on CRDP-IN. AudioQueueControl follows a
// client's wave confirmations to keep its queue of unplayed blocks short; it runs on CRDP-OUT.
#pragma once
#include "mixeng/mixeng.h"
#include "utils.h"

#include <cstdint>
#include <memory>

// The input rate of a host format word, or 0 when the word is not 2 channels of samples
// stored in 8 bytes (57 to 64 bits) at a non-zero rate.
uint32_t audioFormatRate(uint32_t format);

// 200 ms of input frames at one rate.
struct AudioChunk {
    AudioChunk* next;
    uint64_t playMs;        // when its first frame is meant to play
    uint64_t firstFrameNs;  // when its first frame reached the server
    uint32_t filled;
    uint32_t rate;
    uint32_t capacity;  // rate / 5
    bool firstOfStream;

    MixengFrame* Frames() { return reinterpret_cast<MixengFrame*>(this + 1); }
};

struct AudioChunkFree {
    void operator()(AudioChunk* chunk) const;
};
using AudioChunkPtr = std::unique_ptr<AudioChunk, AudioChunkFree>;

class AudioChunkQueue {
public:
    AudioChunkQueue() = default;
    AudioChunkQueue(const AudioChunkQueue&) = delete;
    AudioChunkQueue& operator=(const AudioChunkQueue&) = delete;
    ~AudioChunkQueue();

    bool Empty() const { return m_oldest == nullptr; }
    // The input rate of the newest chunk, 0 when the queue is empty.
    uint32_t NewestRate() const { return m_newest ? m_newest->rate : 0; }
    // Stores count frames at the given rate received at now. A rate change or an empty
    // queue starts a new chunk; an empty queue starts a stream that plays from now. Frames
    // that find no memory for a chunk, or come at rate 0, are dropped; the result is the
    // number stored.
    uint32_t Append(const MixengFrame* frames, uint32_t count, uint32_t rate, uint64_t nowMs, uint64_t nowNs);
    // Unlinks and returns the oldest chunk once it is due: 200 ms after its play time, or
    // 400 ms for the first chunk of a stream. Null otherwise.
    AudioChunkPtr TakeDue(uint64_t nowMs);

private:
    AudioChunk* NewChunk(uint32_t rate, uint64_t playMs, uint64_t firstFrameNs, bool firstOfStream);

    AudioChunk* m_oldest = nullptr;
    AudioChunk* m_newest = nullptr;
};

// What a client's PDU on the "rdpsnd" channel asks of the server.
struct AudioClientPdu {
    enum Kind { kIgnored, kWaveConfirm, kFormats } kind;
    uint8_t confirmedBlock;  // of a wave confirmation
};
// Reads one client PDU: CRDP_E_MALFORMED when it is shorter than its header or is a
// formats reply that does not offer exactly one format; a wave confirmation too short
// to hold its block number is ignored.
int audioParseClientPdu(const uint8_t* data, uint32_t cb, AudioClientPdu* out);

// A client's queue of blocks sent but not yet confirmed. The first 8 confirmations
// measure it; from then on the average of the last 8 is compared with a limit fixed by
// the first average (at least 8), and a queue well over it asks for pieces to be skipped.
class AudioQueueControl {
public:
    struct Result {
        uint32_t outstanding;
        bool averaged;  // the history is full and average holds its mean
        uint32_t average;
        uint32_t skip;  // pieces to drop from now on, 0 for none
    };
    // Block b was confirmed while nextBlock is the number the next piece will carry;
    // skipPending tells whether earlier skips are still to be taken.
    Result OnCompletion(uint8_t b, uint8_t nextBlock, bool skipPending);
    uint32_t Limit() const { return m_limit; }
    void Clear() { *this = AudioQueueControl(); }

private:
    static constexpr uint32_t kHistory = 8;
    uint32_t m_history[kHistory] = {};
    uint32_t m_index = 0;
    uint32_t m_count = 0;
    uint32_t m_limit = 0;
};
