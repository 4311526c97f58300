// The guest's sound on its way to the clients. The host's frames are checked against
// their format word and queued in chunks of 200 ms of input, each due for sending a
// fixed time after its play time, so that a client starts with two chunks in hand.
// CRDPAudioOutput is the server's side: the host's audio thread appends under its
// "AudioData" lock; CRDP-OUT takes the due chunks under it, resamples each once to
// 22050 Hz outside it and hands the frames to every client's CRDPChannelAudio, the
// "rdpsnd" channel, which keeps a ring of 16-bit PCM and sends it as Wave PDUs at the
// pace the client plays them. A channel's PDUs are read on CRDP-IN; its ring, block
// numbers, pace and queue control (AudioQueueControl) belong to CRDP-OUT; the channel
// lock serialises the two.
#pragma once
#include "channel.h"
#include "lock.h"
#include "mixeng/mixeng.h"
#include "utils.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

class ClientArray;
class CRDPTP;
class VHStat;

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
    // queue starts a new chunk. On an empty queue the stream goes on 200 ms after the
    // chunk taken last when the frames come in time for that (the queue only ran empty
    // between two chunks); otherwise a new stream starts that plays from now. Frames that
    // find no memory for a chunk, or come at rate 0, are dropped; the result is the
    // number stored.
    uint32_t Append(const MixengFrame* frames, uint32_t count, uint32_t rate, uint64_t nowMs, uint64_t nowNs);
    // Unlinks and returns the oldest chunk once it is due: 200 ms after its play time, or
    // 400 ms for the first chunk of a stream. Null otherwise.
    AudioChunkPtr TakeDue(uint64_t nowMs);
    // The stream has ended: the next frames start a new one.
    void EndStream() { m_lastPlayMs = 0; }

private:
    AudioChunk* NewChunk(uint32_t rate, uint64_t playMs, uint64_t firstFrameNs, bool firstOfStream);

    AudioChunk* m_oldest = nullptr;
    AudioChunk* m_newest = nullptr;
    uint64_t m_lastPlayMs = 0;  // of the chunk taken last in this stream; 0 when none
};

// What a client's PDU on the "rdpsnd" channel asks of the server.
struct AudioClientPdu {
    enum Kind { kIgnored, kWaveConfirm, kFormats, kBadFormats } kind;
    uint8_t confirmedBlock;  // of a wave confirmation
};
// Reads one client PDU: CRDP_E_MALFORMED when it is shorter than its header, or (kind
// kBadFormats) a formats reply that does not offer exactly one format; a wave
// confirmation too short to hold its block number is ignored.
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

// Bits of the rate correction mode ("Property/Audio/RateCorrectionMode", default 3).
enum : uint32_t {
    CRDP_AUDIO_MEASURE_CLOCK = 1,   // follow the guest's audio clock with the output rate
    CRDP_AUDIO_FILTER = 2,          // low-pass filter when downsampling
    CRDP_AUDIO_QUEUE_FEEDBACK = 4,  // follow the clients' queues through iFreqDelta
};
// The rate every client receives.
constexpr uint32_t CRDP_AUDIO_CLIENT_RATE = 22050;

// The server's audio output: the chunk queue, the rate converter, the rate correction
// and the end of a stream. Times are passed in so that a test can replay a timeline.
class CRDPAudioOutput {
public:
    CRDPAudioOutput() = default;
    CRDPAudioOutput(const CRDPAudioOutput&) = delete;
    CRDPAudioOutput& operator=(const CRDPAudioOutput&) = delete;

    // CRDP-OUT at start: the mode and the WAV log folder (taken; null for none).
    // Fails when the lock could not be made; audio then stays off.
    int Init(uint32_t mode, char* logDir);
    void Uninit();
    // The host's frames (any thread); dropped unless the format word is valid.
    void Samples(const void* frames, uint64_t count, uint32_t format, uint64_t nowMs, uint64_t nowNs, VHStat* stat);
    // CRDP-OUT: sends the due chunks to the clients and ends a stream that fell silent.
    // The next deadline: now + 200 for deadline 0, else deadline + 100.
    uint64_t Output(uint64_t deadline, uint64_t nowMs, uint64_t nowNs, ClientArray& clients, VHStat* stat);
    // CRDP-OUT, after every Output and whenever the last Pace asked: every client's
    // pieces that are due. The time (ms) the next piece falls due, or UINT64_MAX when
    // none waits on time (more comes only with a chunk).
    uint64_t Pace(uint64_t nowNs, ClientArray& clients);

    uint32_t Mode() const { return m_mode.load(); }
    uint32_t OutputRate() const { return m_outputRate.load(); }
    // A copy of the WAV log folder (runtime text) or null.
    char* LogDirectory();
    // The clients' queue feedback (CRDP-OUT writes, the host's thread reads).
    std::atomic<int32_t>& LastClientQueueSize() { return m_lastQueueSize; }
    std::atomic<int32_t>& FreqDelta() { return m_freqDelta; }

private:
    void MeasureClock(uint64_t count, uint32_t rate, uint64_t nowNs, bool stats) CRDP_REQUIRES(m_lock);
    void ResetClock() CRDP_REQUIRES(m_lock);
    // The converter for a chunk at that input rate, made when the stream has none.
    MixengRate* ConverterFor(uint32_t rate) CRDP_REQUIRES(m_lock);
    void SendChunk(AudioChunk& chunk, MixengRate* converter, ClientArray& clients, VHStat* stat);

    static constexpr uint32_t kMeasurements = 8;
    static constexpr uint32_t kConvertRoom = 8820;  // 400 ms at 22050 Hz

    CRDPLock m_lock;
    bool m_ready CRDP_GUARDED_BY(m_lock) = false;
    std::atomic<uint32_t> m_mode{CRDP_AUDIO_MEASURE_CLOCK | CRDP_AUDIO_FILTER};
    CRDPRuntimePtr<char> m_logDir CRDP_GUARDED_BY(m_lock);
    AudioChunkQueue m_queue CRDP_GUARDED_BY(m_lock);
    MixengRatePtr m_converter CRDP_GUARDED_BY(m_lock);
    std::atomic<uint32_t> m_outputRate{CRDP_AUDIO_CLIENT_RATE};
    bool m_clockStarted CRDP_GUARDED_BY(m_lock) = false;
    uint64_t m_windowStartNs CRDP_GUARDED_BY(m_lock) = 0;
    uint64_t m_windowAudioNs CRDP_GUARDED_BY(m_lock) = 0;
    uint32_t m_rates[kMeasurements] CRDP_GUARDED_BY(m_lock) = {};
    uint32_t m_rateIndex CRDP_GUARDED_BY(m_lock) = 0;
    uint32_t m_rateCount CRDP_GUARDED_BY(m_lock) = 0;
    std::atomic<int32_t> m_lastQueueSize{0};
    std::atomic<int32_t> m_freqDelta{0};
    bool m_streaming = false;  // CRDP-OUT only, as the two below
    uint64_t m_lastOutputMs = 0;
    MixengFrame m_converted[kConvertRoom + 5];
};

// The WAV file one client's sound is logged to: 16-bit stereo PCM at 22050 Hz whose
// header is kept up to date in memory and written again when the file is closed.
class AudioWavLog {
public:
    AudioWavLog() = default;
    AudioWavLog(const AudioWavLog&) = delete;
    AudioWavLog& operator=(const AudioWavLog&) = delete;
    ~AudioWavLog() { Close(); }

    // Opens "crdp-<client id>-<ns clock in hex>.wav" in the folder; false when it cannot.
    bool Open(const char* dir, uint32_t clientId);
    void Append(const uint8_t* pcm, uint32_t cb);
    // Writes the final header and closes the file (nothing when none is open).
    void Close();
    bool IsOpen() const { return m_file != nullptr; }

private:
    void WriteHeader();

    FILE* m_file = nullptr;
    uint32_t m_dataBytes = 0;
};

// CRDPChannelAudio: the server side of "rdpsnd" for one client.
class CRDPChannelAudio final : public CRDPChannel {
public:
    static constexpr uint32_t kRingBytes = 0x20000;
    static constexpr uint32_t kPieceBytes = 8192;

    explicit CRDPChannelAudio(CRDPTP* tp) : m_tp(tp) {}

    // At logon (CRDP-IN): the WAV log when a folder is set, then the audio intercept.
    void Start();
    // When the connection is ready (CRDP-IN): the formats PDU, while none was accepted.
    int SendFormats();
    int ProcessChannel(const uint8_t* data, uint32_t cb) override;
    // Output event 10: block b was confirmed.
    void OnCompletion(uint8_t b);
    // Output event 6: the guest's volume, once the client took the formats.
    int SendVolume(uint16_t left, uint16_t right);
    // CRDP-OUT: converted frames of a chunk whose first sample arrived at chunkNs. The
    // first batch of a stream is held back; from the second on, the ring is played out.
    void BufferSamples(const MixengFrame* frames, uint32_t count, uint64_t chunkNs);
    // CRDP-OUT: the pieces the client needs by now. When the next is due (ns), or
    // UINT64_MAX when none waits on time.
    uint64_t SendDue(uint64_t nowNs);
    // CRDP-OUT: the stream fell silent; the rest of the ring goes out at the same pace,
    // and the Close once the client has confirmed the last piece.
    void EndStream(uint64_t nowNs);
    // Back to the constructed state (audio allowed is kept); the WAV log is closed.
    void Reset();
    void ResetChannel() override;

    bool FormatsAccepted() const { return m_formatsAccepted.load(); }
    bool AudioAllowed() const { return m_audioAllowed.load(); }
    uint32_t SkipCount() const { return m_skip.load(); }

    // The pace of the pieces. A client plays what it is sent from its arrival on, and it
    // drops a piece that arrives while it still holds more than the piece's own length:
    // what it dropped, its device misses later as a gap. So a client is sent a piece of
    // kPaceBytes once it holds less than kLowNs, which leaves kMarginNs for a client
    // that counts a little behind; a shorter piece waits until it holds less than the
    // piece's length less the margin. The client's device keeps what it was given
    // beyond that: the smaller the pieces, the more of it.
    static constexpr uint32_t kPaceBytes = 1323 * 4;  // 60 ms at 22050 Hz
    static constexpr uint64_t kLowNs = 40000000;
    static constexpr uint64_t kMarginNs = 20000000;

private:
    // Sends what is due; when the next piece is due (ns), or UINT64_MAX.
    uint64_t SendSamples(uint64_t nowNs) CRDP_REQUIRES(m_lock);
    void SendPiece(uint32_t n) CRDP_REQUIRES(m_lock);
    // The Close of an ended stream, once the ring is empty and the last piece confirmed.
    void CloseWhenDone() CRDP_REQUIRES(m_lock);
    void SendClose() CRDP_REQUIRES(m_lock);
    int SendPdus(const CRDPBUFFER* buffers, int count) CRDP_REQUIRES(m_lock);

    CRDPTP* m_tp;
    std::atomic<bool> m_formatsAccepted{false};
    std::atomic<bool> m_audioAllowed{false};
    bool m_streamClosed CRDP_GUARDED_BY(m_lock) = true;
    bool m_playing CRDP_GUARDED_BY(m_lock) = false;  // the ring is being played out
    // When the client will have played all it was sent, by our clock.
    uint64_t m_clientEndNs CRDP_GUARDED_BY(m_lock) = 0;
    uint8_t m_nextBlock CRDP_GUARDED_BY(m_lock) = 0;
    uint8_t m_lastSent CRDP_GUARDED_BY(m_lock) = 0;
    uint8_t m_lastConfirmed CRDP_GUARDED_BY(m_lock) = 0;
    bool m_closePending CRDP_GUARDED_BY(m_lock) = false;
    std::atomic<uint32_t> m_skip{0};
    AudioQueueControl m_queue CRDP_GUARDED_BY(m_lock);
    uint32_t m_lastAverage CRDP_GUARDED_BY(m_lock) = 0;
    uint32_t m_write CRDP_GUARDED_BY(m_lock) = 0;
    uint32_t m_read CRDP_GUARDED_BY(m_lock) = 0;
    uint32_t m_writeEnd CRDP_GUARDED_BY(m_lock) = 0;  // where the last write ended
    uint64_t m_chunkNs CRDP_GUARDED_BY(m_lock) = 0;
    AudioWavLog m_wav CRDP_GUARDED_BY(m_lock);
    uint8_t m_ring[kRingBytes] CRDP_GUARDED_BY(m_lock);
};
