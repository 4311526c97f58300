// The guest's sound card of crde-host: a thread that hands the plug-in 20 ms of stereo
// frames (two signed 64-bit samples, full scale +-2^31) every 20 ms while a source
// plays: a sine tone or the samples of a 16-bit PCM WAV file. Commands come from the
// host's command thread; the source is shared with the audio thread under a lock.
#pragma once
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

class HostAudio {
public:
    using SamplesFn = void (*)(void* server, const void* frames, uint64_t count, uint32_t format);
    using Emit = std::function<void(nlohmann::ordered_json)>;

    explicit HostAudio(Emit emit) : m_emit(std::move(emit)) {}
    ~HostAudio() { Stop(); }

    // Starts the thread that feeds the server through its samples entry.
    void Start(void* server, SamplesFn samples);
    // Ends the thread (the source with it).
    void Stop();
    // "sine FREQ RATE SECONDS [LEVEL]" (LEVEL: peak as a fraction of full scale, 0.5
    // unless given), "wav FILE", "stop"; fills the reply.
    void Command(std::istringstream& in, nlohmann::ordered_json& out);

private:
    struct Source {
        bool playing = false;
        uint32_t rate = 0;
        uint64_t total = 0;  // frames to play
        uint64_t played = 0;
        double freq = 0, level = 0;
        std::vector<int16_t> pcm;  // a WAV file's frames, interleaved stereo
    };
    void Run();
    // The next count frames of the source.
    void Fill(Source& s, std::vector<int64_t>& frames, uint64_t count);

    Emit m_emit;
    void* m_server = nullptr;
    SamplesFn m_samples = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    Source m_source;
    uint64_t m_generation = 0;  // grows with every new source
    bool m_quit = false;
    std::thread m_thread;
};
