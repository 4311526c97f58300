// The host side of crde-host: loads the plug-in, fills a callback table of the chosen
// version, answers property queries from the JSON configuration, serves framebuffers
// with test patterns (and a moving square), loads pointer shapes, and reports every
// callback as one JSON line on standard output.
// The plug-in calls back from its own threads; output lines and framebuffers are
// guarded by locks here. Everything that changes a framebuffer or calls the display
// entries holds the display lock, as a guest's single display thread would.
#pragma once
#include "audio.h"
#include "scard.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct HostScreen {
    uint32_t width = 1024, height = 768, bpp = 32;
    std::vector<uint8_t> pixels;
    std::mutex lock;
};

// The entry points as this host sees them: a header and 64-bit words.
struct HostEntries {
    const uint64_t* words = nullptr;
    uint64_t version() const { return words[0]; }
    uint64_t size() const { return words[1]; }
    uint64_t count() const { return (size() - 16) / 8; }
    void* entry(int n) const { return n <= int(count()) ? reinterpret_cast<void*>(words[1 + n]) : nullptr; }
};

class Host {
public:
    explicit Host(nlohmann::json config);
    ~Host();
    // Loads the library; false with a message on standard error.
    bool Load(const std::string& plugin);
    // Creates the server through a callback table of that version and size.
    int Create(uint64_t version, uint64_t size);
    void Destroy();
    void EnableConnections(bool enable);
    // Runs commands from standard input until it ends or says "quit".
    void RunCommands();
    const HostEntries& Entries() const { return m_entries; }

    void Emit(nlohmann::ordered_json line);
    int Intercept(uint32_t client, uint32_t kind, void** slot);
    // The name of a context this host handed out for an intercept ("" for another).
    std::string ContextName(void* context);
    // The camera driver's commands.
    void VideoInCommand(std::istringstream& in, nlohmann::ordered_json& out);
    // The raw TSMF driver's commands.
    void TsmfRawCommand(std::istringstream& in, nlohmann::ordered_json& out);
    // The IMAGE driver's commands.
    void ImageCommand(std::istringstream& in, nlohmann::ordered_json& out);
    // A client's audio input for the guest.
    void AudioInput(uint64_t audioInCtx, uint32_t client, uint32_t event, const void* data, uint32_t cb);
    // Answers a client's clipboard request with what is set for the format bit.
    void ClipboardAnswer(uint32_t format);
    int QueryProperty(uint32_t code, void* buf, uint32_t cb, uint32_t* cbActual);
    int Logon(uint32_t client, const char* user, const char* password, const char* domain);
    bool Framebuffer(uint32_t screen, void* info);
    void LockScreen(uint32_t screen, bool lock);

private:
    void FillScreen(uint32_t screen);
    std::string NamedProperty(const std::string& name, bool* found) const;
    void Command(const std::string& line);
    void ClipboardCommand(std::istringstream& in, nlohmann::ordered_json& out);
    void UpdateLoop();
    void UpdateDisplay(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height);
    void CompleteUpdate();
    // Moves a square over the pattern; the number of frames shown.
    uint32_t MoveSquare(uint32_t screen, uint32_t size, uint32_t fps, uint32_t seconds);
    // Plays a moving picture in the area: one update of exactly that rectangle per
    // frame; the number of frames shown. The last frame stays in the framebuffer. With a
    // stop file, it ends early at the first frame after that file exists, so a test can
    // end the picture once it saw what it waits for.
    uint32_t PlayVideo(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t fps,
                       uint32_t seconds, const std::string& stopFile = {});
    bool Snapshot(uint32_t screen, const std::string& path, uint32_t clientBpp);
    nlohmann::ordered_json LoadPointer(const std::string& kind);

    nlohmann::json m_config;
    std::vector<HostScreen> m_screens;
    void* m_library = nullptr;
    void* m_server = nullptr;
    HostEntries m_entries;
    uint64_t m_callbacks[15] = {};
    uint64_t m_touchCallbacks[4] = {};
    uint64_t m_videoIn[6] = {};           // the VIDEOIN interface the plug-in filled
    uint64_t m_videoInCallbacks[6] = {};  // and the driver's callbacks
    uint64_t m_tsmfRaw[5] = {};           // the TSMFRAW interface the plug-in filled
    uint64_t m_tsmfRawCallbacks[3] = {};  // and the driver's event callback
    uint64_t m_image[9] = {};             // the IMAGE interface the plug-in filled
    uint64_t m_imageCallbacks[3] = {};    // and the driver's notification callback
    std::map<uint32_t, void*> m_images;   // handles by the number the commands use
    std::set<uint32_t> m_bitmapImages;
    uint32_t m_lastImage = 0;
    std::vector<std::vector<uint8_t>> m_usbBlocks;
    std::mutex m_contextLock;
    std::map<uint32_t, std::string> m_contexts;  // per intercept kind; their addresses are the contexts
    std::mutex m_clipboardLock;
    std::map<uint32_t, std::vector<uint8_t>>
        m_clipboard;  // the guest clipboard by format bit  // data blocks of USB requests, alive until the end
    std::mutex m_audioInputLock;
    std::atomic<bool> m_audioInputSeen{false};
    std::mutex m_outputLock;
    std::mutex m_displayLock;
    std::atomic<bool> m_stopUpdates{false};
    std::thread m_updater;
    HostAudio m_audio{[this](nlohmann::ordered_json line) { Emit(std::move(line)); }};
    HostScard m_scard{[this](nlohmann::ordered_json line) { Emit(std::move(line)); }};
};
