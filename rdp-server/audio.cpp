// The audio output path: the host's chunk queue, the server's audio output with its
// rate correction, a client's queue control, the WAV log and the "rdpsnd" channel.
#include "audio.h"

#include "crdp.h"
#include "crdpapi.h"
#include "crdpclient.h"
#include "desktop.h"
#include "input.h"
#include "log.h"
#include "output.h"
#include "vhstat.h"
#include "wire.h"

#include <corvrt/mem.h>

#include <algorithm>

namespace {

// The length of audio one chunk holds, the step between the play times of successive chunks, and
// the wait after a later chunk's play time before it is due.
constexpr uint64_t kChunkMs = 200;
// The first chunk of a stream waits twice as long as later ones, so it falls due together with the
// second chunk, whose play time is 200 ms later.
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

// The rate must not be 0. The product fits 64 bits for any 32-bit frame count: 4294967295 * 10^9
// is about 4.3 * 10^18.
uint64_t framesNs(uint64_t frames, uint32_t rate) { return frames * 1000000000ull / rate; }

// The output rate's measurement: one window of at least 2 s of the guest's batches.
constexpr uint64_t kClockWindowNs = 1999999999;
// Each measurement is clamped to this range, so one window with a stalled or bunched guest can't
// pull the average outside it.
constexpr uint32_t kMeasuredMin = 22030, kMeasuredMax = 22070;
// A stream ends this long after its queue last ran empty.
constexpr uint64_t kStreamEndMs = 1000;
// How far one averaged completion moves the shared frequency correction, up or down.
constexpr int32_t kFreqStep = 50;

constexpr uint8_t kServerWave = 0x02;
constexpr uint8_t kServerVolume = 0x03;
constexpr uint8_t kWaveInfoBytes = 16;
constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo
constexpr uint16_t kVersion = 5;

bool stats_on(VHStat* stat) { return stat && crdpLogEnabled(CRDP_LOG_STAT); }

// The client's play time of a number of its 16-bit stereo bytes.
uint64_t pcm_ns(uint64_t bytes) { return bytes / kFrameBytes * 1000000000ull / CRDP_AUDIO_CLIENT_RATE; }

}  // namespace

// Unpacks the rate from bits 0-15, the channels from 16-19 and the sample bits from 20-27. Only
// stereo whose samples round up to 8 bytes passes, that is 57 to 64 bits; for the rest the result
// is 0, which makes Samples drop the batch.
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
    // A header that is cut short returns before *out is written, so the caller has to preset it.
    if (!r.U8(&type) || !r.Skip(1) || !r.U16(&bodySize)) return CRDP_E_MALFORMED;
    *out = {AudioClientPdu::kIgnored, 0};
    if (type == kWaveConfirm) {
        // wTimeStamp, then the block number; a confirmation without it confirms nothing.
        if (r.Skip(2) && r.U8(&out->confirmedBlock)) out->kind = AudioClientPdu::kWaveConfirm;
        return 0;
    }
    if (type != kFormats) return 0;
    uint16_t formats = 0;
    // The server offers one format, so the reply has to name just one. The 38 bytes are 20 of
    // fixed fields and 18 of format description, the same body that SendFormats writes.
    if (!r.HasLeft(kFormatsMinBody) || !r.Skip(kFormatsCountOffset) || !r.U16(&formats) || formats != 1) {
        out->kind = AudioClientPdu::kBadFormats;
        return CRDP_E_MALFORMED;
    }
    out->kind = AudioClientPdu::kFormats;
    return 0;
}

// Chunks are raw runtime allocations made by NewChunk, so they go back through the runtime's free
// and not through delete.
void AudioChunkFree::operator()(AudioChunk* chunk) const { CrtMemFree(chunk); }

AudioChunkQueue::~AudioChunkQueue() {
    while (m_oldest) {
        AudioChunk* next = m_oldest->next;
        CrtMemFree(m_oldest);
        m_oldest = next;
    }
}

// Allocates the header and its frames as one block and links it in as the newest chunk, which the
// queue owns until TakeDue. The fields filled and next are not set here: they rely on the zeroed
// allocation. On failure the list is unchanged.
AudioChunk* AudioChunkQueue::NewChunk(uint32_t rate, uint64_t playMs, uint64_t firstFrameNs, bool firstOfStream) {
    // A fifth of a second of frames: 44100 gives 8820. Rates below 5 would give 0, and Append
    // would then add chunks forever without storing a frame, hence the minimum of 1.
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

// Returns the number of frames stored, which is below count when memory runs out. nowNs is taken
// as the end of the batch, so a chunk's first frame is dated back by the length of the frames
// still to be stored.
uint32_t AudioChunkQueue::Append(const MixengFrame* frames, uint32_t count, uint32_t rate, uint64_t nowMs,
                                 uint64_t nowNs) {
    if (rate == 0) return 0;
    if (!m_newest || m_newest->rate != rate) {
        uint64_t previous = m_newest ? m_newest->playMs : m_lastPlayMs;
        // A stream starts only on an empty queue, with no earlier play time or at least 400 ms
        // after it. If the last chunk taken had play time 1000, a batch at 1400 starts a stream at
        // 1400, while one at 1399 continues the old timeline at 1200. A rate change with chunks
        // still queued also continues the timeline.
        bool first = !m_newest && (!previous || nowMs >= previous + 2 * kChunkMs);
        uint64_t playMs = first ? nowMs : previous + kChunkMs;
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
            // The rest of the batch is dropped; what was stored before stays queued.
            if (!chunk) break;
        }
        uint32_t n = std::min(count - stored, chunk->capacity - chunk->filled);
        std::copy(frames + stored, frames + stored + n, chunk->Frames() + chunk->filled);
        chunk->filled += n;
        stored += n;
    }
    return stored;
}

// Hands over the oldest chunk once it is due, full or not, and its ownership with it. For a stream
// begun at 1000 the chunks have play times 1000, 1200 and 1400 and fall due at 1400, 1400 and
// 1600.
AudioChunkPtr AudioChunkQueue::TakeDue(uint64_t nowMs) {
    AudioChunk* chunk = m_oldest;
    if (!chunk || nowMs < chunk->playMs + (chunk->firstOfStream ? kFirstChunkDelayMs : kChunkMs)) return nullptr;
    m_oldest = chunk->next;
    if (!m_oldest) m_newest = nullptr;
    chunk->next = nullptr;
    // Kept so that Append can continue the timeline after the queue has run empty.
    m_lastPlayMs = chunk->playMs;
    return AudioChunkPtr(chunk);
}

// Counts the blocks from the confirmed one up to the next to be sent, modulo 256. The confirmed
// block is included: b 7 with nextBlock 8 gives 1, and b 250 with nextBlock 3 gives 9. Equal
// numbers give 256.
AudioQueueControl::Result AudioQueueControl::OnCompletion(uint8_t b, uint8_t nextBlock, bool skipPending) {
    Result r{};
    r.outstanding = b < nextBlock ? uint32_t(nextBlock - b) : uint32_t(nextBlock) - b + 256;
    m_history[m_index] = r.outstanding;
    m_index = (m_index + 1) % kHistory;
    // The first kHistory completions only fill the history, and the caller sees averaged as false.
    // The one after them is the first to yield an average.
    if (m_count < kHistory) {
        m_count++;
        return r;
    }
    uint32_t sum = 0;
    for (uint32_t v : m_history) sum += v;
    r.averaged = true;
    r.average = sum / kHistory;
    // The limit is taken once, from the first average, and then stays, so later growth is judged
    // against how the client behaved at the start. Since it is at least 8, 0 can stand for "not
    // set yet".
    if (m_limit == 0) m_limit = std::max(r.average, kMinimumLimit);
    // With a limit of 8, 12 outstanding blocks skip nothing and 13 skip 4 pieces. While an earlier
    // skip is still being worked off no new one is ordered, as its effect has not shown in the
    // confirmations yet.
    if (r.outstanding > m_limit && !skipPending) r.skip = r.outstanding - m_limit >= kSkipMargin ? kSkipPieces : 0;
    return r;
}

// The server's audio output.

int CRDPAudioOutput::Init(uint32_t mode, char* logDir) {
    // Takes ownership of the string before the lock check, so that it is released on the failing
    // path too.
    CRDPRuntimePtr<char> dir(logDir);
    if (!m_lock.Valid()) return CRT_E_NO_MEMORY;
    CRDPLockGuard guard(m_lock);
    m_mode = mode;
    m_logDir = std::move(dir);
    m_outputRate = CRDP_AUDIO_CLIENT_RATE;
    ResetClock();
    m_ready = true;
    return 0;
}

void CRDPAudioOutput::Uninit() {
    CRDPLockGuard guard(m_lock);
    if (!guard.Held()) return;
    m_ready = false;
    m_converter.reset();
    m_logDir.reset();
}

// Returns a copy made under the lock, which the caller must free, or null when there is no
// directory.
char* CRDPAudioOutput::LogDirectory() {
    CRDPLockGuard guard(m_lock);
    return guard.Held() && m_logDir ? CrtStrDup(m_logDir.get()) : nullptr;
}

// Callers hold m_lock. The entries of m_rates can stay: they are read only after all of them have
// been measured anew. The output rate is left to the caller.
void CRDPAudioOutput::ResetClock() {
    m_clockStarted = false;
    m_windowStartNs = m_windowAudioNs = 0;
    m_rateIndex = m_rateCount = 0;
}

// The guest's clock against ours: over windows of at least 2 s, the rate at which its
// batches really arrive, measured in the clients' rate; the average of the last 8
// measurements becomes the output rate, so that the clients play as fast as the guest.
void CRDPAudioOutput::MeasureClock(uint64_t count, uint32_t rate, uint64_t nowNs, bool stats) {
    uint64_t audioNs = framesNs(count, rate);
    // Meaningless before the clock has started, so both uses below test m_clockStarted first.
    uint64_t elapsed = nowNs - m_windowStartNs;
    if (m_clockStarted && elapsed <= kClockWindowNs) {
        m_windowAudioNs += audioNs;
        return;
    }
    if (m_clockStarted && m_windowAudioNs) {
        // Less audio than elapsed time means a slow guest clock and gives a higher rate, so each
        // chunk becomes more output frames and plays longer. Before the clamp, 2.002 s elapsed
        // with 2.000 s of audio gives 1.001 times the client rate.
        auto measured = uint32_t(
            std::clamp<uint64_t>(elapsed * CRDP_AUDIO_CLIENT_RATE / m_windowAudioNs, kMeasuredMin, kMeasuredMax));
        m_rates[m_rateIndex] = measured;
        m_rateIndex = (m_rateIndex + 1) % kMeasurements;
        if (m_rateCount < kMeasurements) m_rateCount++;
        // Until the history is full the output rate keeps its value, so the first correction comes
        // only after a full set of windows.
        if (m_rateCount == kMeasurements) {
            uint64_t sum = 0;
            for (uint32_t r : m_rates) sum += r;
            m_outputRate = uint32_t(sum / kMeasurements);
            if (stats)
                crdpLogStat(
                    "VHSTAT: audio: rate: time %lld\n                     aud %lld\n                     diff "
                    "%lld\n                     freq %d %d\n",
                    (long long)elapsed, (long long)m_windowAudioNs, (long long)(elapsed - m_windowAudioNs),
                    int(measured), int(m_outputRate.load()));
        }
    }
    m_clockStarted = true;
    // The batch that closes a window opens the next one and its audio is counted there, not in the
    // window just measured.
    m_windowStartNs = nowNs;
    m_windowAudioNs = audioNs;
}

void CRDPAudioOutput::Samples(const void* frames, uint64_t count, uint32_t format, uint64_t nowMs, uint64_t nowNs,
                              VHStat* stat) {
    uint32_t rate = audioFormatRate(format);
    if (!rate || !frames || !count) return;
    auto n = uint32_t(std::min<uint64_t>(count, UINT32_MAX));
    CRDPLockGuard guard(m_lock);
    if (!guard.Held() || !m_ready) return;
    bool stats = stats_on(stat);
    uint32_t mode = m_mode;
    // Checked before Append, which would make the queue non-empty and its newest rate equal to
    // this one.
    if (m_queue.Empty() || m_queue.NewestRate() != rate) {
        if (stats) crdpLogStat("VHSTAT: audio: input rate: %d.\n", int(rate));
        if (m_queue.Empty() && stats) stat->AudioStart(nowNs);
    }
    if (mode & CRDP_AUDIO_MEASURE_CLOCK) MeasureClock(n, rate, nowNs, stats);
    if ((mode & CRDP_AUDIO_QUEUE_FEEDBACK) && stats)
        crdpLogStat("VHSTAT: audio: iFreqDelta %d\n", int(m_freqDelta.load()));
    if (stats) stat->AudioSamples(nowNs, n, rate);
    m_queue.Append(static_cast<const MixengFrame*>(frames), n, rate, nowMs, nowNs);
}

// The converter is made for the first chunk of a stream, and given every chunk's input
// rate and the current output rate (with the clients' feedback under its mode bit).
MixengRate* CRDPAudioOutput::ConverterFor(uint32_t rate) {
    if (rate > kMixengMaxRate) return nullptr;
    uint32_t mode = m_mode;
    // Signed arithmetic, as the feedback may be negative; the clamp below keeps the target at 1 or
    // more.
    int64_t out = int64_t(m_outputRate.load()) + ((mode & CRDP_AUDIO_QUEUE_FEEDBACK) ? m_freqDelta.load() : 0);
    auto target = uint32_t(std::clamp<int64_t>(out, 1, kMixengMaxRate));
    // The filter is chosen only here, when the converter is made, and only for a target below the
    // input rate. Later chunks of the stream just pass new rates. Output drops the converter at
    // the end of a stream, so the next one chooses again.
    if (!m_converter)
        m_converter.reset(mixengRateCreate(rate, target, (mode & CRDP_AUDIO_FILTER) && target < rate));
    else
        mixengRateSet(m_converter.get(), rate, target);
    return m_converter.get();
}

// Converts the chunk once and gives the same result to every client the loop yields. m_converted
// is a shared buffer used without m_lock, so only the output thread may call this.
void CRDPAudioOutput::SendChunk(AudioChunk& chunk, MixengRate* converter, ClientArray& clients, VHStat* stat) {
    // Both counts go in as limits, the frames available and the room for the result; produced
    // comes back as the frames to hand on.
    uint32_t consumed = chunk.filled, produced = kConvertRoom;
    mixengRateConvert(converter, chunk.Frames(), m_converted, &consumed, &produced);
    if (stats_on(stat)) stat->AudioConvert(produced, CRDP_AUDIO_CLIENT_RATE);
    uint32_t id = 0;
    while (CRDPClientHandle client = clients.NextLocked(&id, CRDP_CONTEXT_OUTPUT))
        client->Protocol().Audio().BufferSamples(m_converted, produced, chunk.firstFrameNs);
}

// Sends every chunk that is due, then ends the stream if the queue has stayed empty long enough.
// The result is the next time to run, in ms: 100 after the deadline, or 200 from now when the
// deadline is 0.
uint64_t CRDPAudioOutput::Output(uint64_t deadline, uint64_t nowMs, uint64_t nowNs, ClientArray& clients,
                                 VHStat* stat) {
    uint64_t next = deadline ? deadline + 100 : nowMs + 200;
    for (;;) {
        AudioChunkPtr chunk;
        MixengRate* converter = nullptr;
        {
            // The lock covers only taking the chunk and setting up the converter, so Samples is
            // not held up while chunks are converted and sent.
            CRDPLockGuard guard(m_lock);
            if (!guard.Held() || !m_ready) return next;
            chunk = m_queue.TakeDue(nowMs);
            if (!chunk) break;
            // Notes when the queue last ran empty; the end of the stream is counted from here.
            if (m_queue.Empty()) {
                m_streaming = true;
                m_lastOutputMs = deadline ? deadline : nowMs;
            }
            converter = ConverterFor(chunk->rate);
        }
        // Only this thread destroys the converter: it is used outside the lock.
        if (converter) SendChunk(*chunk, converter, clients, stat);
    }
    bool ended = false;
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) return next;
        if (m_streaming && m_queue.Empty() && nowMs - m_lastOutputMs > kStreamEndMs) {
            m_streaming = false;
            ended = true;
            bool stats = stats_on(stat);
            if (stats) stat->AudioStop(nowNs);
            // The output rate changes only under this mode bit, so only then does it need to go
            // back to the client rate.
            if (m_mode & CRDP_AUDIO_MEASURE_CLOCK) {
                m_outputRate = CRDP_AUDIO_CLIENT_RATE;
                ResetClock();
                if (stats) crdpLogStat("VHSTAT: audio: rate: reset.\n");
            }
            m_lastQueueSize = 0;
            m_freqDelta = 0;
            m_converter.reset();
            m_queue.EndStream();
        }
    }
    // Done after m_lock is released, because each client's EndStream takes the channel's own lock
    // and sends.
    if (ended) {
        uint32_t id = 0;
        while (CRDPClientHandle client = clients.NextLocked(&id, CRDP_CONTEXT_OUTPUT))
            client->Protocol().Audio().EndStream(nowNs);
    }
    return next;
}

// Returns the earliest time at which a client can take a piece, in ms, while the channels count in
// ns. It rounds up so that the caller does not wake too early: 1000001 ns becomes 2 ms. UINT64_MAX
// means nothing is due and is passed on as it is, since the addition would wrap.
uint64_t CRDPAudioOutput::Pace(uint64_t nowNs, ClientArray& clients) {
    uint64_t due = UINT64_MAX;
    uint32_t id = 0;
    while (CRDPClientHandle client = clients.NextLocked(&id, CRDP_CONTEXT_OUTPUT))
        due = std::min(due, client->Protocol().Audio().SendDue(nowNs));
    return due == UINT64_MAX ? due : (due + 999999) / 1000000;
}

// The WAV log.

bool AudioWavLog::Open(const char* dir, uint32_t clientId) {
    Close();
    CRDPRuntimePtr<char> name(CrtStrAPrintf("crdp-%u-%RX64.wav", clientId, CrtTimeNanoTS()));
    char* path = nullptr;
    if (name && CrtPathJoinA(&path, dir, name.get()) >= 0) m_file = fopen(path, "wb");
    CrtStrFree(path);
    if (!m_file) return false;
    // Set before the header is written, as the header carries it. That first header is a
    // placeholder for an empty log, which Close overwrites with the final sizes.
    m_dataBytes = 0;
    WriteHeader();
    return true;
}

void AudioWavLog::WriteHeader() {
    uint8_t header[44];
    CRDPWriter w(header);
    // The RIFF size leaves out its own first 8 bytes: the header's 44 less 8 gives 36, plus the
    // data.
    w.Bytes("RIFF", 4).U32(36 + m_dataBytes).Bytes("WAVE", 4);
    w.Bytes("fmt ", 4).U32(16).U16(1).U16(2).U32(CRDP_AUDIO_CLIENT_RATE).U32(CRDP_AUDIO_CLIENT_RATE * kFrameBytes);
    w.U16(kFrameBytes).U16(16);
    w.Bytes("data", 4).U32(m_dataBytes);
    fwrite(header, 1, sizeof header, m_file);
}

void AudioWavLog::Append(const uint8_t* pcm, uint32_t cb) {
    // The sizes are 32-bit: a log stops growing before they would wrap.
    if (!m_file || cb > UINT32_MAX - 36 - m_dataBytes) return;
    if (fwrite(pcm, 1, cb, m_file) == cb) m_dataBytes += cb;
}

void AudioWavLog::Close() {
    if (!m_file) return;
    // Rewrites the header in place now that the data size is known.
    if (fseek(m_file, 0, SEEK_SET) == 0) WriteHeader();
    fclose(m_file);
    m_file = nullptr;
}

// The channel.

void CRDPChannelAudio::Start() {
    CRDPDesktop* owner = m_tp->Owner();
    if (!owner) return;
    // The directory is fetched before m_lock is taken, so the output's lock and the channel's are
    // not nested.
    if (CRDPRuntimePtr<char> dir{owner->Audio().LogDirectory()}) {
        CRDPLockGuard guard(m_lock);
        m_wav.Open(dir.get(), m_tp->ClientId());
    }
    // Until this succeeds SendFormats sends nothing, so the client has no formats to accept and
    // the other send paths stay shut.
    if (Joined() && m_tp->Client() && owner->InterceptRequest(m_tp->Client(), CRDE_INTERCEPT_AUDIO, nullptr) >= 0)
        m_audioAllowed = true;
}

int CRDPChannelAudio::SendPdus(const CRDPBUFFER* buffers, int count) {
    return m_tp->SendToChannel(this, ChannelId(), Options(), count, buffers, false);
}

// Offers the single 16-bit stereo format. It returns 0 without sending when audio is not allowed
// or the client has already accepted.
int CRDPChannelAudio::SendFormats() {
    if (!m_audioAllowed || m_formatsAccepted) return 0;
    CRDPLockGuard guard(m_lock);
    uint8_t pdu[42];
    CRDPWriter w(pdu);
    // The size field leaves out the 4-byte header: 42 - 4 = 38.
    w.U8(kFormats).U8(0).U16(sizeof pdu - 4);
    w.U32(0).U32(0).U32(0).U16(0).U16(1);  // flags, volume, pitch, datagram port; one format
    // This PDU uses up a block number as well, so after a Reset and one offer the first wave goes
    // out as block 1.
    w.U8(m_nextBlock++).U16(kVersion).U8(0);
    w.U16(1).U16(2).U32(CRDP_AUDIO_CLIENT_RATE).U32(CRDP_AUDIO_CLIENT_RATE * kFrameBytes).U16(kFrameBytes).U16(16);
    w.U16(0);
    CRDPBUFFER b{pdu, uint32_t(w.Length())};
    return w.Full() ? SendPdus(&b, 1) : CRT_E_BUFFER_OVERFLOW;
}

int CRDPChannelAudio::ProcessChannel(const uint8_t* data, uint32_t cb) {
    // Preset because the parser leaves it untouched when the header is cut short; the default case
    // then returns the error.
    AudioClientPdu pdu{AudioClientPdu::kIgnored, 0};
    int rc = audioParseClientPdu(data, cb, &pdu);
    switch (pdu.kind) {
    case AudioClientPdu::kWaveConfirm: {
        if (crdpLogEnabled(CRDP_LOG_STAT))
            crdpLogStat("VHSTAT: audio: received Completion: %d.\n", int(pdu.confirmedBlock));
        CRDPDesktop* owner = m_tp->Owner();
        // The confirmation is only posted here, with its block number as the one byte of data;
        // OnCompletion does the work on it.
        return owner ? owner->PostOutput(CRDP_OUT_AUDIO_COMPLETION, m_tp->ClientId(), &pdu.confirmedBlock, 1) : 0;
    }
    // Opens the gate that SendVolume, BufferSamples, SendDue and EndStream check before they do
    // anything.
    case AudioClientPdu::kFormats: m_formatsAccepted = true; return 0;
    case AudioClientPdu::kBadFormats: Reset(); return rc;
    default: return rc;
    }
}

void CRDPChannelAudio::OnCompletion(uint8_t b) {
    CRDPLockGuard guard(m_lock);
    bool stats = crdpLogEnabled(CRDP_LOG_STAT);
    // Read before the call, which may set the limit, so that the limit is logged once, when it is
    // first known.
    bool hadLimit = m_queue.Limit() != 0;
    AudioQueueControl::Result r = m_queue.OnCompletion(b, m_nextBlock, m_skip.load() != 0);
    if (stats)
        crdpLogStat("VHSTAT: audio: processing Completion: %d %d %d.\n", int(b), int(m_nextBlock), int(r.outstanding));
    if (r.averaged) {
        if (stats) {
            crdpLogStat("VHSTAT: audio: client queue: avg %d, current %d, avg change %d\n", int(r.average),
                        int(r.outstanding), int(r.average) - int(m_lastAverage));
            if (!hadLimit) crdpLogStat("VHSTAT: audio: client queue: limit %d\n", int(m_queue.Limit()));
        }
        m_lastAverage = r.average;
        if (r.outstanding > m_queue.Limit()) {
            if (stats)
                crdpLogStat("VHSTAT: audio: client queue size: %d %d %d.\n", int(r.outstanding), int(m_queue.Limit()),
                            int(r.average));
            if (r.skip) {
                // SendSamples counts this down, dropping one piece for each.
                m_skip = r.skip;
                if (stats) crdpLogStat("VHSTAT: audio: client queue size: skip %d\n", int(r.skip));
            }
        }
        CRDPDesktop* owner = m_tp->Owner();
        if (owner && (owner->Audio().Mode() & CRDP_AUDIO_QUEUE_FEEDBACK)) {
            auto size = int32_t(r.average);
            int32_t previous = owner->Audio().LastClientQueueSize().load();
            // A previous size of 0 means there is none to compare with, so the first average is
            // only stored.
            if (previous != 0) {
                int32_t delta = owner->Audio().FreqDelta().load();
                // Corrects only at the extremes and only while the queue moves further out. Going
                // from 3 to 2 adds 50, which makes the converter produce more frames; going from 6
                // to 7 takes 50 off. Sizes 3 to 5 change nothing. The correction belongs to the
                // desktop's output, so it affects all its clients.
                if (size <= 2 && size < previous) delta += kFreqStep;
                if (size > 5 && size > previous) delta -= kFreqStep;
                if (stats) crdpLogStat("VHSTAT: queue size %u, iFreqDelta %d\n", unsigned(size), int(delta));
                owner->Audio().FreqDelta().exchange(delta);
            }
            owner->Audio().LastClientQueueSize().exchange(size);
        }
    }
    // Must be stored before CloseWhenDone, which compares it with the last block sent.
    m_lastConfirmed = b;
    CloseWhenDone();
}

int CRDPChannelAudio::SendVolume(uint16_t left, uint16_t right) {
    if (!m_formatsAccepted) return 0;
    CRDPLockGuard guard(m_lock);
    uint8_t pdu[8];
    CRDPWriter w(pdu);
    w.U8(kServerVolume).U8(0).U16(4).U16(left).U16(right);
    CRDPBUFFER b{pdu, sizeof pdu};
    return SendPdus(&b, 1);
}

void CRDPChannelAudio::BufferSamples(const MixengFrame* frames, uint32_t count, uint64_t chunkNs) {
    if (!m_formatsAccepted || count == 0) return;
    CRDPLockGuard guard(m_lock);
    // New samples cancel a close that is still waiting, so the stream goes on without one.
    m_closePending = false;
    int64_t free = int64_t(m_read) - int64_t(m_write);
    // Equal positions mean an empty ring, so the whole ring is free then.
    if (free <= 0) free += kRingBytes;
    uint64_t needed = uint64_t(count) * kFrameBytes;
    // Refuses a batch that would fill the ring exactly, since the write position would meet the
    // read position and the ring would look empty. The batch is dropped whole, never in part.
    if (needed >= uint64_t(free)) {
        crdpLog("Audio buffer overflow: free %d, needed %d, head %d, tail %d. Skipping %d samples!!!\n", int(free),
                int(needed), int(m_write), int(m_read), int(count));
        return;
    }
    // The frames that fit before the end of the ring; the others go to its start. This needs a
    // ring size that is a multiple of kFrameBytes, or a frame would be split.
    uint32_t first = std::min(count, (kRingBytes - m_write) / kFrameBytes);
    mixengClipS16Stereo(m_ring + m_write, frames, first);
    m_wav.Append(m_ring + m_write, first * kFrameBytes);
    if (count > first) {
        mixengClipS16Stereo(m_ring, frames + first, count - first);
        m_wav.Append(m_ring, (count - first) * kFrameBytes);
    }
    m_write = uint32_t((m_write + needed) % kRingBytes);
    m_writeEnd = m_write;
    m_chunkNs = chunkNs;
    // The first batch of a stream is held back: played out from the second batch on,
    // the ring keeps a chunk in hand against a late one.
    m_playing = !m_streamClosed;
    // Cleared after the line above has read it, so the next batch finds it false and starts the
    // playing.
    m_streamClosed = false;
}

// Sends what the client can take now and returns when to call again, in ns, or UINT64_MAX when
// nothing is waiting.
uint64_t CRDPChannelAudio::SendDue(uint64_t nowNs) {
    if (!m_formatsAccepted) return UINT64_MAX;
    CRDPLockGuard guard(m_lock);
    if (!m_playing) return UINT64_MAX;
    uint64_t due = SendSamples(nowNs);
    CloseWhenDone();
    return due;
}

void CRDPChannelAudio::EndStream(uint64_t nowNs) {
    if (!m_formatsAccepted) return;
    CRDPLockGuard guard(m_lock);
    m_streamClosed = true;
    // Lets a lone first batch, still held back, go out. What the client can't take yet follows
    // through SendDue, and the close is sent after the last piece has gone and been confirmed.
    m_playing = true;
    m_closePending = true;
    SendSamples(nowNs);
    CloseWhenDone();
}

// The ring goes out in pieces of kPaceBytes, or of what is left, each once the client
// holds little enough to take it; a client that has played all it was sent takes any
// piece. The result is when the next piece falls due.
uint64_t CRDPChannelAudio::SendSamples(uint64_t nowNs) {
    // m_clientEndNs is the time at which the client will have played all it was sent. If that has
    // passed, it starts again from now, which also keeps holds below from wrapping.
    m_clientEndNs = std::max(m_clientEndNs, nowNs);
    while (m_read != m_write) {
        uint32_t held = m_write > m_read ? m_write - m_read : m_write + kRingBytes - m_read;
        uint32_t n = std::min(held, kPaceBytes);
        uint64_t length = pcm_ns(n);
        // A short piece lowers the mark, as it will last the client less time. At 0 the client
        // must have run out before the piece goes.
        uint64_t low = length > kMarginNs ? std::min(kLowNs, length - kMarginNs) : 0;
        uint64_t holds = m_clientEndNs - nowNs;
        // If the client holds 30 ms and the mark is 10 ms, the piece falls due 20 ms from now.
        if (holds > low) return m_clientEndNs - low;
        uint32_t skip = m_skip.load();
        if (skip && m_skip.compare_exchange_strong(skip, skip - 1)) {
            // A dropped piece takes no block number and does not move m_clientEndNs, so the
            // client's backlog shrinks while the ring moves on, and several pieces can be dropped
            // in one pass.
            m_read = (m_read + n) % kRingBytes;
            continue;
        }
        SendPiece(n);
        m_clientEndNs += length;
    }
    return UINT64_MAX;
}

void CRDPChannelAudio::SendPiece(uint32_t n) {
    uint32_t at = m_read;
    // Moved before anything is sent, so a failed send loses the piece and does not repeat it.
    m_read = (m_read + n) % kRingBytes;
    // Wraps from 255 to 0, which the queue control allows for when it counts outstanding blocks.
    uint8_t block = m_nextBlock++;
    m_lastSent = block;
    uint32_t behind = m_writeEnd >= m_read ? m_writeEnd - m_read : m_writeEnd + kRingBytes - m_read;
    uint64_t duration = pcm_ns(n);
    uint64_t start = m_chunkNs - pcm_ns(behind);
    if (CRDPClient* client = m_tp->Client()) client->OnAudioSend(start, start + duration, duration);

    uint8_t info[kWaveInfoBytes];
    CRDPWriter w(info);
    // The body size covers 8 bytes of fields and all n bytes of audio, though the audio is split
    // over two PDUs: 4096 bytes of audio give 4104.
    w.U8(kServerWave).U8(0).U16(uint16_t(n + 8)).U16(uint16_t(CrtTimeMilliTS())).U16(0).U8(block).Zero(3);
    // The first 4 bytes of audio travel in this PDU; the wave PDU starts with 4 bytes of padding
    // in their place.
    w.Bytes(m_ring + at, 4);
    CRDPBUFFER head{info, sizeof info};
    // The rest of the piece, in two parts when it wraps around the ring.
    uint32_t from = (at + 4) % kRingBytes, rest = n - 4;
    uint32_t part = std::min(rest, kRingBytes - from);
    static const uint8_t kPad[4] = {};
    CRDPBUFFER wave[3] = {{kPad, 4}, {m_ring + from, part}, {m_ring, rest - part}};
    // The wave PDU has no header of its own and makes sense only after its info, so it is not sent
    // when that failed.
    if (SendPdus(&head, 1) >= 0) SendPdus(wave, rest > part ? 3 : 2);
}

void CRDPChannelAudio::CloseWhenDone() {
    // Called with m_lock held after each event that may be the last: a send, a confirmation or the
    // end of the stream. The close goes out only when the ring is empty and the newest block is
    // confirmed, so it can't cut off audio still playing.
    if (!m_closePending || m_read != m_write || m_lastConfirmed != m_lastSent) return;
    m_closePending = false;
    m_playing = false;
    SendClose();
}

void CRDPChannelAudio::SendClose() {
    if (CRDPClient* client = m_tp->Client()) client->OnAudioClose();
    static const uint8_t kClose[4] = {0x01, 0, 0, 0};
    CRDPBUFFER b{kClose, sizeof kClose};
    SendPdus(&b, 1);
    m_queue.Clear();
    m_lastAverage = 0;
}

// Brings the channel back to the state before the formats exchange. It takes m_lock itself, and
// both callers come without it. m_audioAllowed is kept, so SendFormats can offer again, but the
// WAV log is closed and only Start opens a new one.
void CRDPChannelAudio::Reset() {
    CRDPLockGuard guard(m_lock);
    m_wav.Close();
    m_formatsAccepted = false;
    // Makes the first batch after the reset count as the start of a stream, to be held back until
    // the second.
    m_streamClosed = true;
    m_playing = false;
    m_clientEndNs = 0;
    m_nextBlock = m_lastSent = m_lastConfirmed = 0;
    m_closePending = false;
    m_skip = 0;
    m_queue.Clear();
    m_lastAverage = 0;
    m_write = m_read = m_writeEnd = 0;
    m_chunkNs = 0;
}

void CRDPChannelAudio::ResetChannel() {
    Reset();
    CRDPChannel::ResetChannel();
}
