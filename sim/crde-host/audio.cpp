/*
 * Feeds a sine tone or WAV samples to the plug-in in 20 ms batches from a thread of its own.
 * Command builds a complete source, swaps it in under the lock and raises the generation; Run sees
 * the change, leaves its batch loop and begins a new time grid. The lock is dropped around the
 * calls to the plug-in and to the emitter, so a command can replace the source while a batch is
 * being delivered.
 */
#include "audio.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

using nlohmann::ordered_json;

namespace {

constexpr uint32_t kTicksPerSecond = 50;  // one batch every 20 ms
constexpr double kFullScale = 2147483648.0;

// Rate in the low 16 bits, channels from bit 16, sample bits from bit 20: 48000 gives 0x0402BB80.
uint32_t format_word(uint32_t rate) { return rate | 2u << 16 | 64u << 20; }

// The frames of a 16-bit PCM WAV file as interleaved stereo; false when it is not one.
bool read_wav(const std::string& path, uint32_t* rate, std::vector<int16_t>* stereo) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
    auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
    uint16_t channels = 0, bits = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size = u32(at + 4);
        // Clamped to the file, so a data chunk cut short still yields its whole frames.
        size_t body = at + 8, end = std::min(b.size(), body + size);
        if (!memcmp(b.data() + at, "fmt ", 4) && size >= 16) {
            channels = u16(body + 2), *rate = u32(body + 4), bits = u16(body + 14);
        } else if (!memcmp(b.data() + at, "data", 4)) {
            // A data chunk ahead of the format chunk finds channels still 0 and is refused.
            if ((channels != 1 && channels != 2) || bits != 16 || !*rate) return false;
            for (size_t p = body; p + 2 * channels <= end; p += 2 * channels) {
                auto left = int16_t(u16(p));
                stereo->push_back(left);
                stereo->push_back(channels == 2 ? int16_t(u16(p + 2)) : left);
            }
            return true;
        }
        // Chunks are padded to even length: a size of 5 moves on by 6.
        at = body + size + (size & 1);
    }
    return false;
}

}  // namespace

void HostAudio::Start(void* server, SamplesFn samples) {
    m_server = server;
    m_samples = samples;
    // Without a samples entry no thread exists, so Run can call m_samples unchecked.
    if (samples && !m_thread.joinable()) m_thread = std::thread([this] { Run(); });
}

void HostAudio::Stop() {
    {
        std::lock_guard lock(m_lock);
        m_quit = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void HostAudio::Command(std::istringstream& in, ordered_json& out) {
    std::string kind;
    in >> kind;
    Source s;
    if (kind == "sine") {
        double seconds = 0;
        s.level = 0.5;
        in >> s.freq >> s.rate >> seconds;
        // A word that is no number stores 0 in level, so the default is set again.
        if (!(in >> s.level)) s.level = 0.5;
        s.total = uint64_t(seconds * s.rate);
    } else if (kind == "wav") {
        std::string path;
        in >> path;
        if (!read_wav(path, &s.rate, &s.pcm)) {
            out["status"] = -2;
            out["error"] = "not a 16-bit PCM WAV file";
            return;
        }
        s.total = s.pcm.size() / 2;
    } else if (kind != "stop") {
        out["error"] = "unknown audio action";
        return;
    }
    // The rate must fit the 16 bits that format_word gives it.
    if (kind != "stop" && (!s.rate || s.rate > 0xFFFF || !s.total)) {
        out["status"] = -2;
        return;
    }
    s.playing = kind != "stop";
    {
        std::lock_guard lock(m_lock);
        m_source = std::move(s);
        m_generation++;
    }
    m_changed.notify_all();
    out["status"] = m_samples ? 0 : -37;
}

void HostAudio::Fill(Source& s, std::vector<int64_t>& frames, uint64_t count) {
    frames.resize(count * 2);
    for (uint64_t i = 0; i < count; i++, s.played++) {
        int64_t left, right;
        if (s.pcm.empty()) {
            double v = std::sin(2 * M_PI * s.freq * double(s.played) / s.rate) * s.level;
            left = right = int64_t(std::llround(v * kFullScale));
        } else {
            // Scales 16-bit samples to 2^31: -32768 becomes -2147483648.
            left = int64_t(s.pcm[2 * s.played]) * 65536;
            right = int64_t(s.pcm[2 * s.played + 1]) * 65536;
        }
        frames[2 * i] = left, frames[2 * i + 1] = right;
    }
}

// Batches go out on a fixed 20 ms grid from the source's start, so that the guest's
// clock runs true whatever the sleeps cost.
void HostAudio::Run() {
    std::vector<int64_t> frames;
    std::unique_lock lock(m_lock);
    while (!m_quit) {
        m_changed.wait(lock, [&] { return m_quit || m_source.playing; });
        uint64_t generation = m_generation;
        auto start = std::chrono::steady_clock::now();
        for (uint64_t tick = 0; !m_quit && m_generation == generation && m_source.playing; tick++) {
            Source& s = m_source;
            // Computed from the tick, not summed, so rounding does not build up: at 11025 Hz the
            // first batch has 220 frames and the second 221.
            uint64_t due = (tick + 1) * s.rate / kTicksPerSecond;
            uint64_t count = std::min(due, s.total) - s.played;
            Fill(s, frames, count);
            uint32_t format = format_word(s.rate);
            // Copied because a command may replace the source once the lock is dropped.
            uint64_t total = s.total;
            bool done = s.played >= total;
            if (done) s.playing = false;
            lock.unlock();
            m_samples(m_server, frames.data(), count, format);
            if (done) m_emit({{"event", "audio-end"}, {"frames", total}});
            lock.lock();
            // Wakes early for a new source or for Stop; otherwise it sleeps until the next grid
            // point.
            m_changed.wait_until(lock, start + std::chrono::milliseconds(20 * (tick + 1)),
                                 [&] { return m_quit || m_generation != generation; });
        }
    }
}
