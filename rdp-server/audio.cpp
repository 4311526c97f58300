// The audio output path: the host's chunk queue and a client's queue control.
#include "audio.h"

#include "wire.h"

#include <corvrt/mem.h>

#include <algorithm>

namespace {

constexpr uint64_t kChunkMs = 200;
constexpr uint64_t kFirstChunkDelayMs = 400;
// A piece is dropped only when the queue is this far over its limit.
constexpr uint32_t kSkipMargin = 5;
constexpr uint32_t kSkipPieces = 4;
constexpr uint32_t kMinimumLimit = 8;

constexpr uint8_t kWaveConfirm = 0x05;
constexpr uint8_t kFormats = 0x07;
// The formats reply must carry its fixed fields and one format description.
constexpr uint32_t kFormatsMinBody = 38;
// dwFlags, dwVolume, dwPitch and wDGramPort come before the format count.
constexpr uint32_t kFormatsCountOffset = 14;

uint64_t framesNs(uint64_t frames, uint32_t rate) { return frames * 1000000000ull / rate; }

}  // namespace

uint32_t audioFormatRate(uint32_t format) {
    uint32_t rate = format & 0xFFFF;
    uint32_t channels = (format >> 16) & 0xF;
    uint32_t bits = (format >> 20) & 0xFF;
    if (channels != 2 || (bits + 7) / 8 != 8) return 0;
    return rate;
}

int audioParseClientPdu(const uint8_t* data, uint32_t cb, AudioClientPdu* out) {
    CRDPReader r(data, cb);
    uint8_t type = 0;
    uint16_t bodySize = 0;
    if (!r.U8(&type) || !r.Skip(1) || !r.U16(&bodySize)) return CRDP_E_MALFORMED;
    *out = {AudioClientPdu::kIgnored, 0};
    if (type == kWaveConfirm) {
        // wTimeStamp, then the block number; a confirmation without it confirms nothing.
        if (r.Skip(2) && r.U8(&out->confirmedBlock)) out->kind = AudioClientPdu::kWaveConfirm;
        return 0;
    }
    if (type != kFormats) return 0;
    uint16_t formats = 0;
    if (!r.HasLeft(kFormatsMinBody) || !r.Skip(kFormatsCountOffset) || !r.U16(&formats) || formats != 1)
        return CRDP_E_MALFORMED;
    out->kind = AudioClientPdu::kFormats;
    return 0;
}

void AudioChunkFree::operator()(AudioChunk* chunk) const { CrtMemFree(chunk); }

AudioChunkQueue::~AudioChunkQueue() {
    while (m_oldest) {
        AudioChunk* next = m_oldest->next;
        CrtMemFree(m_oldest);
        m_oldest = next;
    }
}

AudioChunk* AudioChunkQueue::NewChunk(uint32_t rate, uint64_t playMs, uint64_t firstFrameNs, bool firstOfStream) {
    uint32_t capacity = std::max(rate / 5, 1u);
    auto* chunk = static_cast<AudioChunk*>(
        CrtMemAllocZTag(sizeof(AudioChunk) + size_t(capacity) * sizeof(MixengFrame), CRT_MEM_TAG));
    if (!chunk) return nullptr;
    chunk->playMs = playMs;
    chunk->firstFrameNs = firstFrameNs;
    chunk->rate = rate;
    chunk->capacity = capacity;
    chunk->firstOfStream = firstOfStream;
    if (m_newest)
        m_newest->next = chunk;
    else
        m_oldest = chunk;
    m_newest = chunk;
    return chunk;
}

uint32_t AudioChunkQueue::Append(const MixengFrame* frames, uint32_t count, uint32_t rate, uint64_t nowMs,
                                 uint64_t nowNs) {
    if (rate == 0) return 0;
    if (!m_newest || m_newest->rate != rate) {
        bool first = m_newest == nullptr;
        uint64_t playMs = first ? nowMs : m_newest->playMs + kChunkMs;
        // Without memory for the new rate's chunk, an empty newest chunk may take the frames.
        if (!NewChunk(rate, playMs, nowNs - framesNs(count, rate), first)) {
            if (!m_newest || m_newest->filled) return 0;
            m_newest->rate = rate;
        }
    }
    uint32_t stored = 0;
    while (stored < count) {
        AudioChunk* chunk = m_newest;
        if (chunk->filled == chunk->capacity) {
            uint32_t remaining = count - stored;
            chunk = NewChunk(rate, chunk->playMs + kChunkMs, nowNs - framesNs(remaining, rate), false);
            if (!chunk) break;
        }
        uint32_t n = std::min(count - stored, chunk->capacity - chunk->filled);
        std::copy(frames + stored, frames + stored + n, chunk->Frames() + chunk->filled);
        chunk->filled += n;
        stored += n;
    }
    return stored;
}

AudioChunkPtr AudioChunkQueue::TakeDue(uint64_t nowMs) {
    AudioChunk* chunk = m_oldest;
    if (!chunk || nowMs < chunk->playMs + (chunk->firstOfStream ? kFirstChunkDelayMs : kChunkMs)) return nullptr;
    m_oldest = chunk->next;
    if (!m_oldest) m_newest = nullptr;
    chunk->next = nullptr;
    return AudioChunkPtr(chunk);
}

AudioQueueControl::Result AudioQueueControl::OnCompletion(uint8_t b, uint8_t nextBlock, bool skipPending) {
    Result r{};
    r.outstanding = b < nextBlock ? uint32_t(nextBlock - b) : uint32_t(nextBlock) - b + 256;
    m_history[m_index] = r.outstanding;
    m_index = (m_index + 1) % kHistory;
    if (m_count < kHistory) {
        m_count++;
        return r;
    }
    uint32_t sum = 0;
    for (uint32_t v : m_history) sum += v;
    r.averaged = true;
    r.average = sum / kHistory;
    if (m_limit == 0) m_limit = std::max(r.average, kMinimumLimit);
    if (r.outstanding > m_limit && !skipPending) r.skip = r.outstanding - m_limit >= kSkipMargin ? kSkipPieces : 0;
    return r;
}
