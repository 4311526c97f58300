/*
 * Loads a remote-display plug-in, gives it a table of callbacks and drives it with text commands
 * from standard input, printing events and replies as JSON lines. Load comes before Create, and
 * Create before any command, because Create fills the entry table through which the other methods
 * call the plug-in by number. The plug-in calls back through the cb_ functions, whose first
 * argument is the Host that Create passed. m_displayLock keeps a display change and its update
 * notices together, while each screen has a lock of its own that the plug-in takes through
 * callbacks; output, clipboard, contexts and recorded audio have separate locks.
 */
#include "host.h"

#include "hex.h"
#include "pattern.h"

#include <cstring>
#include <fstream>
#include <dlfcn.h>
#include <unistd.h>
#include <iostream>
#include <sstream>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The host's own view of the entries it calls.
using DestroyFn = void (*)(void*);
using EnableFn = int (*)(void*, uint32_t);
using DisconnectFn = int (*)(void*, uint32_t, uint32_t);
using ResizeFn = void (*)(void*);
using UpdateFn = void (*)(void*, uint32_t, const void*, uint32_t);
using QueryInfoFn = void (*)(void*, uint32_t, void*, uint32_t, uint32_t*);
using RedirectFn = int (*)(void*, uint32_t, const char*, const char*, const char*, const char*, uint32_t, const char*);
using GetInterfaceFn = int (*)(void*, const char*, void*, const void*, void*);
using UsbRequestFn = void (*)(void*, uint32_t, const void*, uint32_t);
using ClipboardFn = int (*)(void*, uint32_t, uint32_t, const void*, uint32_t, uint32_t*);
using ColorPointerFn = void (*)(void*, const void*);
using PointerShapeFn = void (*)(void*, const void*);
using CreateFn = int (*)(const void*, void*, const uint64_t**, void**);
using VolumeFn = int (*)(void*, uint32_t, uint32_t);
using AudioInOpenFn = void (*)(void*, uint64_t, uint32_t, uint32_t, uint32_t);
using AudioInCloseFn = void (*)(void*, uint32_t);
using VideoInAttachFn = int (*)(void*, const uint32_t*, void*);
using VideoInDetachFn = int (*)(void*, const uint32_t*);
using VideoInQueryFn = int (*)(void*, void*, const uint32_t*);
using VideoInCommandFn = int (*)(void*, void*, const uint32_t*, const void*, uint32_t);

Host* host_of(void* ctx) { return static_cast<Host*>(ctx); }

int cb_query_property(void* ctx, uint32_t code, void* buf, uint32_t cb, uint32_t* actual) {
    return host_of(ctx)->QueryProperty(code, buf, cb, actual);
}
int cb_logon(void* ctx, uint32_t client, const char* user, const char* password, const char* domain) {
    return host_of(ctx)->Logon(client, user, password, domain);
}
void cb_connect(void* ctx, uint32_t client) { host_of(ctx)->Emit({{"event", "connect"}, {"client", client}}); }
void cb_disconnect(void* ctx, uint32_t client, uint32_t mask) {
    host_of(ctx)->Emit({{"event", "disconnect"}, {"client", client}, {"intercepts", mask}});
}
int cb_intercept(void* ctx, uint32_t client, uint32_t kind, void** slot) {
    return host_of(ctx)->Intercept(client, kind, slot);
}
// UTF-8 to UTF-16LE with a terminating zero unit, and back up to the first zero unit.
std::vector<uint8_t> utf16le(const std::string& text) {
    std::vector<uint8_t> out;
    auto unit = [&](uint32_t u) { out.insert(out.end(), {uint8_t(u), uint8_t(u >> 8)}); };
    for (size_t i = 0; i < text.size();) {
        auto b = uint8_t(text[i]);
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // The mask strips the length bits of the lead byte. For E2 82 AC, n is 3, the mask 0x0F
        // keeps 2, and two rounds of six bits give 0x20AC, written as AC 20.
        uint32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
        // The second test ends a sequence that the text cuts short, so nothing past the end is
        // read.
        for (size_t k = 1; k < n && i + k < text.size(); k++) cp = cp << 6 | (uint8_t(text[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF become two units: 0x1F600 leaves 0xF600, whose upper part
            // 0x3D gives D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            unit(0xD800 | cp >> 10);
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    unit(0);
    return out;
}

std::string utf8(const uint8_t* units, uint32_t cb) {
    std::string out;
    // A unit needs both of its bytes below cb, so an odd last byte is ignored.
    for (uint32_t i = 0; i + 1 < cb; i += 2) {
        uint32_t cp = units[i] | units[i + 1] << 8;
        if (cp == 0) break;
        // A high surrogate is joined with the unit behind it: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. As the last unit it has no partner and is encoded alone in three
        // bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < cb) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + ((units[i + 2] | units[i + 3] << 8) - 0xDC00);
            i += 2;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6), out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12), out += char(0x80 | (cp >> 6 & 0x3F)), out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18), out += char(0x80 | (cp >> 12 & 0x3F)), out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

int cb_usb(void* ctx, void* usbCtx, uint32_t client, uint32_t code, const void* data, uint32_t cb) {
    // ContextName gives a name only for a pointer that Intercept handed out. Without data the hex
    // text is empty, while the size still shows cb.
    host_of(ctx)->Emit({{"event", "usb"},
                        {"client", client},
                        {"context", host_of(ctx)->ContextName(usbCtx)},
                        {"code", code},
                        {"size", cb},
                        {"data", data ? to_hex(data, cb) : ""}});
    return 0;
}
int cb_clipboard(void* ctx, void* clipCtx, uint32_t client, uint32_t function, uint32_t format, const void*,
                 uint32_t cb) {
    host_of(ctx)->Emit({{"event", "clipboard"},
                        {"client", client},
                        {"context", host_of(ctx)->ContextName(clipCtx)},
                        {"function", function},
                        {"format", format},
                        {"size", cb}});
    // A client asks for the guest's data: answered from what is set, unless the
    // configuration has the guest never answer.
    if (function == 1) host_of(ctx)->ClipboardAnswer(format);
    return 0;
}
int cb_fb_query(void* ctx, uint32_t screen, void* info) { return host_of(ctx)->Framebuffer(screen, info) ? 1 : 0; }
void cb_fb_lock(void* ctx, uint32_t screen) { host_of(ctx)->LockScreen(screen, true); }
void cb_fb_unlock(void* ctx, uint32_t screen) { host_of(ctx)->LockScreen(screen, false); }
void cb_input(void* ctx, uint32_t type, const void* data, uint32_t cb) {
    ordered_json line = {{"event", "input"}, {"type", type}};
    json values = json::array();
    // Copied word by word with memcpy, so the record need not be aligned; up to three bytes left
    // over are ignored.
    for (uint32_t i = 0; i + 4 <= cb; i += 4) {
        int32_t v;
        memcpy(&v, static_cast<const uint8_t*>(data) + i, 4);
        values.push_back(v);
    }
    line["data"] = values;
    host_of(ctx)->Emit(line);
}
void cb_mode_hint(void* ctx, uint32_t w, uint32_t h, uint32_t bpp, uint32_t screen) {
    host_of(ctx)->Emit({{"event", "mode-hint"}, {"width", w}, {"height", h}, {"bpp", bpp}, {"screen", screen}});
}
// The touch driver's callback: the flat record decoded into frames of contacts.
void cb_touch(void* ctx, uint32_t, const void* record, uint32_t cb) {
    auto* p = static_cast<const uint8_t*>(record);
    size_t at = 0;
    // Reads the next n bytes into the low end of a zeroed 64-bit value, which suits a
    // little-endian machine. Past the end of the record it yields 0 but still moves on, so the
    // loops below, which test at < cb, come to an end.
    auto take = [&](size_t n) {
        uint64_t v = 0;
        if (at + n <= cb) memcpy(&v, p + at, n);
        at += n;
        return v;
    };
    ordered_json line = {{"event", "touch"}};
    // Six bytes are stepped over here; the calls matter for the position they move, not for their
    // values.
    take(2), take(4);
    line["time"] = take(4);
    uint64_t frameCount = take(2);
    ordered_json frames = ordered_json::array();
    // Testing the position as well as the count keeps a count larger than the record from running
    // the loop on.
    for (uint64_t f = 0; f < frameCount && at < cb; f++) {
        uint64_t contacts = take(2);
        take(8);
        ordered_json frame = ordered_json::array();
        for (uint64_t c = 0; c < contacts && at < cb; c++) {
            ordered_json contact;
            // The order of these reads is the layout of a contact and cannot change: 1 + 2 + 4 + 4
            // + 4 + 4 x 2 + 4 + 4 = 31 bytes.
            contact["id"] = take(1);
            contact["fields"] = take(2);
            // take returns its value zero-extended, so the cast restores the sign: 0xFFFFFFFF
            // prints as -1. The rectangle's 16-bit values need the same.
            contact["x"] = int32_t(take(4));
            contact["y"] = int32_t(take(4));
            contact["flags"] = take(4);
            ordered_json rect = ordered_json::array();
            for (int i = 0; i < 4; i++) rect.push_back(int16_t(take(2)));
            contact["rect"] = rect;
            contact["orientation"] = take(4);
            contact["pressure"] = take(4);
            frame.push_back(contact);
        }
        frames.push_back(frame);
    }
    line["frames"] = frames;
    host_of(ctx)->Emit(line);
}
void cb_audio_in(void* ctx, uint64_t audioInCtx, uint32_t client, uint32_t event, const void* data, uint32_t cb) {
    host_of(ctx)->AudioInput(audioInCtx, client, event, data, cb);
}

// The camera driver's callbacks: contexts are the numbers the commands gave.
void cb_videoin_notify(void* ctx, uint32_t event, const void* data, uint32_t cb) {
    json values = json::array();
    // Only whole 32-bit words are printed: a record of 10 bytes gives two values.
    for (uint32_t i = 0; i + 4 <= cb; i += 4) {
        uint32_t v;
        memcpy(&v, static_cast<const uint8_t*>(data) + i, 4);
        values.push_back(v);
    }
    host_of(ctx)->Emit({{"event", "videoin-notify"}, {"code", event}, {"data", values}});
}
void videoin_reply(void* ctx, const char* kind, int status, void* device, void* request, const void* data,
                   uint32_t cb) {
    // The device and request pointers are never followed. VideoInCommand made them from the
    // numbers typed in the command, and casting them back prints those numbers again, which ties a
    // reply to its request.
    host_of(ctx)->Emit({{"event", kind},
                        {"status", status},
                        {"device", reinterpret_cast<uintptr_t>(device)},
                        {"context", reinterpret_cast<uintptr_t>(request)},
                        {"data", data ? to_hex(data, cb) : ""}});
}
void cb_videoin_query(void* ctx, int status, void* device, void* request, const void* data, uint32_t cb) {
    videoin_reply(ctx, "videoin-query", status, device, request, data, cb);
}
void cb_videoin_command(void* ctx, int status, void* device, void* request, const void* data, uint32_t cb) {
    videoin_reply(ctx, "videoin-command", status, device, request, data, cb);
}
void cb_videoin_data(void* ctx, int status, void* device, const void* data, uint32_t cb) {
    // Camera data answers no single request, so its context prints as 0.
    videoin_reply(ctx, "videoin-data", status, device, nullptr, data, cb);
}

// The IMAGE driver's notification: the image context is the number the commands gave.
int cb_image_notify(void* ctx, void* imageCtx, void*, uint32_t code, const void* data, uint32_t cb) {
    json values = json::array();
    for (uint32_t i = 0; i + 4 <= cb; i += 4) {
        uint32_t v;
        memcpy(&v, static_cast<const uint8_t*>(data) + i, 4);
        values.push_back(v);
    }
    host_of(ctx)->Emit({{"event", "image-notify"},
                        {"image", reinterpret_cast<uintptr_t>(imageCtx)},
                        {"code", code},
                        {"data", values}});
    return 0;
}

// The raw TSMF driver's events: the channel context is the number the create gave.
void cb_tsmfraw(void* ctx, uint32_t event, void* channelCtx, const void* data, uint32_t cb) {
    ordered_json line = {{"event", "tsmfraw"}, {"code", event}, {"context", reinterpret_cast<uintptr_t>(channelCtx)}};
    if (event == 1 && data && cb >= 4) {
        uint32_t handle;
        memcpy(&handle, data, 4);
        line["handle"] = handle;
    } else if (event == 3 && data && cb >= 16) {
        // The record holds an address and a length rather than the bytes themselves: 8 bytes of
        // pointer, then 4 of length. The bytes are turned into text here, before the callback
        // returns.
        uint64_t pointer;
        uint32_t length;
        memcpy(&pointer, data, 8);
        memcpy(&length, static_cast<const uint8_t*>(data) + 8, 4);
        line["data"] = to_hex(reinterpret_cast<const void*>(uintptr_t(pointer)), length);
    }
    host_of(ctx)->Emit(line);
}

// Copies a text answer the way the plug-in expects: 41 when the buffer is too small.
int answer_text(const std::string& text, void* buf, uint32_t cb, uint32_t* actual) {
    // Counts the closing zero and is reported before any check, so a caller can ask with a null
    // buffer first. "abc" needs 4: a null buffer gives 0, one of 3 bytes gives 41 and stays
    // untouched, one of 4 is filled.
    uint32_t needed = uint32_t(text.size()) + 1;
    *actual = needed;
    if (!buf) return 0;
    if (cb < needed) return 41;
    memcpy(buf, text.c_str(), needed);
    return 0;
}

// Unlike answer_text, a null buffer gives 41 here, not 0; the size 4 is reported either way.
int answer_u32(uint32_t value, void* buf, uint32_t cb, uint32_t* actual) {
    *actual = 4;
    if (!buf || cb < 4) return 41;
    memcpy(buf, &value, 4);
    return 0;
}

}  // namespace

// m_screens is sized from m_config, since the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so m_config has to stay declared before
// m_screens.
Host::Host(json config) : m_config(std::move(config)), m_screens(m_config.value("screens", json::array()).size()) {
    // An empty or absent list still gives one screen, with HostScreen's own default size.
    // Assigning a whole new vector takes over its storage and so moves no HostScreen.
    if (m_screens.empty()) m_screens = std::vector<HostScreen>(1);
    json screens = m_config.value("screens", json::array());
    for (size_t i = 0; i < m_screens.size(); i++) {
        if (i < screens.size()) {
            m_screens[i].width = screens[i].value("width", 1024u);
            m_screens[i].height = screens[i].value("height", 768u);
            m_screens[i].bpp = screens[i].value("bpp", 32u);
        }
        FillScreen(uint32_t(i));
    }
}

Host::~Host() {
    // Destroy ends the threads and the server while the plug-in's code is still mapped; unloading
    // it first would leave them running in code that is gone.
    Destroy();
    if (m_library) dlclose(m_library);
}

void Host::FillScreen(uint32_t screen) {
    HostScreen& s = m_screens[screen];
    // Rounded up to whole bytes: 15 bits take 2 and 24 take 3. Rows follow each other without
    // padding, and Framebuffer reports its line size on that basis.
    uint32_t bytes = (s.bpp + 7) / 8;
    // May move the pixels to new memory, so an address that Framebuffer gave out earlier can go
    // stale. The resize command therefore holds the screen's lock around this call and notifies
    // the plug-in afterwards.
    s.pixels.assign(size_t(s.width) * s.height * bytes, 0);
    std::string pattern = m_config.value("pattern", "bars");
    for (uint32_t y = 0; y < s.height; y++)
        for (uint32_t x = 0; x < s.width; x++)
            store_pixel(&s.pixels[(size_t(y) * s.width + x) * bytes], s.bpp,
                        pattern_pixel(pattern, screen, x, y, s.width, s.height));
}

bool Host::Load(const std::string& plugin) {
    // RTLD_NOW resolves the plug-in's functions here, so a missing symbol is reported as a load
    // error and not at some later call. RTLD_LOCAL keeps its names out of the lookup for libraries
    // loaded later.
    m_library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        std::cerr << "crde-host: cannot load " << plugin << ": " << dlerror() << "\n";
        return false;
    }
    return true;
}

int Host::Create(uint64_t version, uint64_t size) {
    auto create = reinterpret_cast<CreateFn>(dlsym(m_library, "CRDECreateServer"));
    if (!create) return -37;
    // The position in this array is the callback's position in the table, so the order is part of
    // the interface.
    void* fns[13] = {reinterpret_cast<void*>(cb_query_property), reinterpret_cast<void*>(cb_logon),
                     reinterpret_cast<void*>(cb_connect),        reinterpret_cast<void*>(cb_disconnect),
                     reinterpret_cast<void*>(cb_intercept),      reinterpret_cast<void*>(cb_usb),
                     reinterpret_cast<void*>(cb_clipboard),      reinterpret_cast<void*>(cb_fb_query),
                     reinterpret_cast<void*>(cb_fb_lock),        reinterpret_cast<void*>(cb_fb_unlock),
                     reinterpret_cast<void*>(cb_input),          reinterpret_cast<void*>(cb_mode_hint),
                     reinterpret_cast<void*>(cb_audio_in)};
    memset(m_callbacks, 0, sizeof m_callbacks);
    m_callbacks[0] = version;
    m_callbacks[1] = size;
    // Words 0 and 1 are the version and the size, and callbacks start at word 2. A size of 56
    // passes (56 - 16) / 8 = 5 of them, a size below 24 none, and 120 or more all 13.
    size_t count = size >= 16 ? std::min<size_t>((size - 16) / 8, 13) : 0;
    for (size_t i = 0; i < count; i++) m_callbacks[2 + i] = reinterpret_cast<uint64_t>(fns[i]);
    const uint64_t* entries = nullptr;
    // The plug-in gets this host as the context that host_of turns back into a Host. The entry
    // table is taken over only on success and after the call, so a callback that runs inside it
    // must not depend on m_entries.
    int rc = create(m_callbacks, this, &entries, &m_server);
    if (rc >= 0) m_entries.words = entries;
    // Entry 8 receives the sample batches; if it is null, Start creates no thread and audio
    // commands answer -37.
    if (rc >= 0) m_audio.Start(m_server, reinterpret_cast<HostAudio::SamplesFn>(m_entries.entry(8)));
    // The camera driver: VIDEOIN's callbacks print what the clients' cameras answer.
    if (rc >= 0 && m_config.value("videoin", false)) {
        // Both tables are 48 bytes: the 16-byte header and four pointers of 8.
        m_videoInCallbacks[0] = 1, m_videoInCallbacks[1] = 48;
        m_videoInCallbacks[2] = reinterpret_cast<uint64_t>(cb_videoin_notify);
        m_videoInCallbacks[3] = reinterpret_cast<uint64_t>(cb_videoin_query);
        m_videoInCallbacks[4] = reinterpret_cast<uint64_t>(cb_videoin_command);
        m_videoInCallbacks[5] = reinterpret_cast<uint64_t>(cb_videoin_data);
        // Words 2 to 5 are left for the plug-in to fill; VideoInCommand looks at word 2 to learn
        // whether the interface is there.
        m_videoIn[0] = 1, m_videoIn[1] = 48;
        auto get = reinterpret_cast<GetInterfaceFn>(m_entries.entry(16));
        Emit({{"event", "videoin-driver"},
              {"status", get ? get(m_server, "VIDEOIN", m_videoIn, m_videoInCallbacks, this) : -37}});
    }
    // The smart-card driver: every attach, detach and answer of "SCARD" is printed.
    if (rc >= 0 && m_config.value("scard", false))
        Emit({{"event", "scard-driver"},
              {"status", m_scard.Attach(m_server, reinterpret_cast<GetInterfaceFn>(m_entries.entry(16)))}});
    // The touch driver: the second callback of CRDE::INPUT prints every touch record.
    if (rc >= 0 && m_config.value("touch", false)) {
        // The table has room for one function, which is not used here, so it can be a local. The
        // callbacks sit in a member and remain after Create returns. Their size 32 covers the
        // header and two pointers, of which the second, word 3, is set.
        uint64_t table[3] = {1, 24, 0};
        m_touchCallbacks[0] = 1, m_touchCallbacks[1] = 32, m_touchCallbacks[3] = reinterpret_cast<uint64_t>(cb_touch);
        auto get = reinterpret_cast<GetInterfaceFn>(m_entries.entry(16));
        Emit({{"event", "touch-driver"},
              {"status", get ? get(m_server, "CRDE::INPUT", table, m_touchCallbacks, this) : -37}});
    }
    return rc;
}

void Host::Destroy() {
    // The updater and the audio thread both call into the server, so they are joined before entry
    // 1 destroys it. With m_server null afterwards and no thread left to join, a second call does
    // nothing more, and the destructor may follow an explicit Destroy.
    m_stopUpdates = true;
    if (m_updater.joinable()) m_updater.join();
    m_audio.Stop();
    if (m_server) reinterpret_cast<DestroyFn>(m_entries.entry(1))(m_server);
    m_server = nullptr;
}

void Host::EnableConnections(bool enable) {
    reinterpret_cast<EnableFn>(m_entries.entry(2))(m_server, enable ? 1 : 0);
    // The thread starts with the first enable. Assigning to a std::thread that is still joinable
    // would terminate the process, hence the test. Turning connections off leaves the updates
    // running.
    if (enable && !m_updater.joinable()) m_updater = std::thread([this] { UpdateLoop(); });
}

// The guest's display keeps completing updates, as a running VM does.
void Host::UpdateLoop() {
    // The flag is looked at once a round, so Destroy may wait about 50 ms for the join.
    while (!m_stopUpdates) {
        CompleteUpdate();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void Host::UpdateDisplay(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    // The rectangle travels as four 16-bit values, so larger numbers are cut: a width of 40000
    // goes out with the bits of -25536. Callers hold m_displayLock, which keeps this notice next
    // to the pixels it describes.
    int16_t rect[4] = {int16_t(x), int16_t(y), int16_t(width), int16_t(height)};
    reinterpret_cast<UpdateFn>(m_entries.entry(5))(m_server, screen, rect, sizeof rect);
}

void Host::CompleteUpdate() {
    // Takes m_displayLock itself. Code that already holds it, such as MoveSquare, PlayVideo and
    // the image update, calls entry 5 directly instead. A null rectangle of size 0 marks the
    // update as complete.
    std::lock_guard display(m_displayLock);
    reinterpret_cast<UpdateFn>(m_entries.entry(5))(m_server, 0, nullptr, 0);
}

// The square moves diagonally, wrapping at the edges; the pattern is restored behind it.
uint32_t Host::MoveSquare(uint32_t screen, uint32_t size, uint32_t fps, uint32_t seconds) {
    HostScreen& s = m_screens[screen];
    // The position is taken modulo width - size and height - size, so a square as large as the
    // screen would divide by zero and a larger one would wrap around.
    if (!fps || size >= s.width || size >= s.height) return 0;
    std::string pattern = m_config.value("pattern", "bars");
    uint32_t bytes = (s.bpp + 7) / 8;
    // Draws one size x size block, either the square itself or the background pattern that belongs
    // at that place. It does not clip; the positions computed below keep the block inside the
    // screen.
    auto paint = [&](uint32_t x0, uint32_t y0, bool square) {
        for (uint32_t y = y0; y < y0 + size; y++)
            for (uint32_t x = x0; x < x0 + size; x++)
                store_pixel(&s.pixels[(size_t(y) * s.width + x) * bytes], s.bpp,
                            square ? square_pixel(x - x0, y - y0, size)
                                   : pattern_pixel(pattern, screen, x, y, s.width, s.height));
    };
    uint32_t frames = fps * seconds, px = 0, py = 0;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < frames; i++) {
        // Each frame's time is counted from the start, so a late frame does not delay those after
        // it: at 30 fps frame 45 is due at 1500000 microseconds. The product is 64 bits wide
        // because 32 bits would wrap at frame 4295.
        std::this_thread::sleep_until(start + std::chrono::microseconds(uint64_t(i) * 1000000 / fps));
        // Held from the first pixel to the completing call, so the update thread cannot complete a
        // frame that is half drawn.
        std::lock_guard display(m_displayLock);
        // On a screen 1024 wide with a square of 64, x wraps at 960: frame 106 is at 954 and frame
        // 107 at 3.
        uint32_t x = i * 9 % (s.width - size), y = i * 5 % (s.height - size);
        // The old place is restored before the new one is painted. The two usually overlap, and
        // the other order would wipe out part of the new square.
        if (i) paint(px, py, false);
        paint(x, y, true);
        // Old and new place are reported as two rectangles, because both changed; the first frame
        // has no old place.
        if (i) UpdateDisplay(screen, int32_t(px), int32_t(py), size, size);
        UpdateDisplay(screen, int32_t(x), int32_t(y), size, size);
        reinterpret_cast<UpdateFn>(m_entries.entry(5))(m_server, 0, nullptr, 0);
        px = x, py = y;
    }
    return frames;
}

uint32_t Host::PlayVideo(uint32_t screen, int32_t x0, int32_t y0, uint32_t width, uint32_t height, uint32_t fps,
                         uint32_t seconds, const std::string& stopFile) {
    HostScreen& s = m_screens[screen];
    // The sums are made in 64 bits, so a huge width cannot wrap to a small value and pass. An area
    // that is not wholly on the screen is refused and not clipped, which lets the loop below write
    // without checks.
    if (!fps || x0 < 0 || y0 < 0 || uint64_t(x0) + width > s.width || uint64_t(y0) + height > s.height) return 0;
    uint32_t bytes = (s.bpp + 7) / 8, frames = fps * seconds;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < frames; i++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(uint64_t(i) * 1000000 / fps));
        // Looked for once a frame, before drawing. The result is then the number of frames shown:
        // a file found at i = 40 means that frames 0 to 39 went out.
        if (!stopFile.empty() && ::access(stopFile.c_str(), F_OK) == 0) return i;
        std::lock_guard display(m_displayLock);
        // Pixel positions count from the area's own corner, so the picture does not depend on
        // where the area lies.
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < width; x++)
                store_pixel(&s.pixels[((size_t(y0) + y) * s.width + uint32_t(x0) + x) * bytes], s.bpp,
                            video_pixel(x, y, i));
        UpdateDisplay(screen, x0, y0, width, height);
        reinterpret_cast<UpdateFn>(m_entries.entry(5))(m_server, 0, nullptr, 0);
    }
    return frames;
}

bool Host::Snapshot(uint32_t screen, const std::string& path, uint32_t clientBpp) {
    if (screen >= m_screens.size()) return false;
    HostScreen& s = m_screens[screen];
    std::vector<Rgb> picture;
    {
        // The conversion runs under the display lock, so the picture never holds a half-drawn
        // frame. The lock ends with this block, and writing the PNG does not hold up the display.
        std::lock_guard display(m_displayLock);
        uint32_t bytes = (s.bpp + 7) / 8;
        picture.resize(size_t(s.width) * s.height);
        for (size_t i = 0; i < picture.size(); i++)
            picture[i] = client_view(load_pixel(&s.pixels[i * bytes], s.bpp), s.bpp, clientBpp);
    }
    return write_png(path, s.width, s.height, picture);
}

// "alpha": a 32 x 32 round shape with an alpha channel through the MOUSEPTR interface;
// "large": the same way a fully opaque 128 x 128 square with its hot spot near the
// bottom-right corner, larger than any client takes, so that it is sent cut;
// "mono": a black and white arrow with an AND mask through the colour-pointer entry.
// The answer carries the picture a client's cursor should show (ARGB, 0 = transparent).
ordered_json Host::LoadPointer(const std::string& kind) {
    uint16_t size = kind == "large" ? 128 : 32;
    std::vector<uint32_t> argb(size_t(size) * size);
    ordered_json out;
    if (kind == "alpha" || kind == "large") {
        const uint16_t hot[2] = {uint16_t(kind == "large" ? 120 : 5), uint16_t(kind == "large" ? 120 : 7)};
        // A 14-byte header comes before the pixels: five 16-bit fields and, at offset 10, a 32-bit
        // length. Neither that length nor the pixels from offset 14 are aligned to four bytes, so
        // they are written with memcpy.
        std::vector<uint8_t> shape(14 + argb.size() * 4);
        uint16_t header[5] = {hot[0], hot[1], size, size, 0};
        uint32_t xorLength = uint32_t(argb.size() * 4);
        memcpy(shape.data(), header, 10);
        memcpy(shape.data() + 10, &xorLength, 4);
        for (uint32_t y = 0; y < size; y++)
            for (uint32_t x = 0; x < size; x++) {
                // Distances from the point 16,16; 144 is 12 squared, so the round shape has a
                // radius of 12 pixels. For "large" every pixel is shown.
                int dx = int(x) - 16, dy = int(y) - 16;
                bool shown = kind == "large" || dx * dx + dy * dy <= 144;
                // Opaque, with red and green growing with x and y, so a shifted or cut shape can
                // be told by its colours. Pixel 10,20 is 0xFF142880. The largest coordinate, 127,
                // gives 254 and stays within its byte.
                uint32_t v = shown ? 0xFF000000u | (x * 2) << 16 | (y * 2) << 8 | 0x80 : 0;
                argb[y * size + x] = v;
                memcpy(&shape[14 + (y * size + x) * 4], &v, 4);
            }
        // One function slot behind the 16-byte header. It starts at 0, and if the request leaves
        // it so, no shape is sent and the status tells why.
        uint64_t table[3] = {1, 24, 0};
        auto get = reinterpret_cast<GetInterfaceFn>(m_entries.entry(16));
        out["status"] = get ? get(m_server, "MOUSEPTR", table, nullptr, this) : -37;
        if (table[2]) reinterpret_cast<PointerShapeFn>(table[2])(m_server, shape.data());
        out["hot"] = {hot[0], hot[1]};
    } else if (kind == "mono") {
        // Rows bottom first, the colour as three bytes a pixel.
        constexpr uint16_t kSize = 32, kStride = kSize / 8;
        // The header takes 12 bytes, the mask 4 x 32 = 128 and the colours 32 x 32 x 3 = 3072,
        // 3212 together. The mask starts out as zeros, so only bits for transparent pixels have to
        // be set.
        std::vector<uint8_t> shape(12 + kStride * kSize + kSize * kSize * 3);
        uint16_t header[6] = {0, 0, kSize, kSize, kStride * kSize, kSize * kSize * 3};
        memcpy(shape.data(), header, 12);
        uint8_t* mask = shape.data() + 12;
        uint8_t* colour = mask + kStride * kSize;
        for (uint32_t y = 0; y < kSize; y++)
            for (uint32_t x = 0; x < kSize; x++) {
                uint32_t row = kSize - 1 - y;
                // A triangle 24 rows high: its left side, its diagonal and its last row are the
                // white edge, the rest is black.
                bool arrow = x <= y && y < 24, edge = arrow && (x == 0 || x == y || y == 23);
                // A set AND bit keeps the screen's pixel, and with the black colour written below
                // the place stays transparent. The leftmost pixel is the top bit: x = 10 sets 0x20
                // in the second byte of the row.
                if (!arrow) mask[row * kStride + x / 8] |= uint8_t(0x80 >> (x % 8));
                memset(&colour[(row * kSize + x) * 3], edge ? 0xFF : 0, 3);
                argb[y * kSize + x] = edge ? 0xFFFFFFFFu : arrow ? 0xFF000000u : 0;
            }
        reinterpret_cast<ColorPointerFn>(m_entries.entry(6))(m_server, shape.data());
        // This entry returns nothing, so 0 says only that the shape was handed over.
        out["status"] = 0;
        out["hot"] = {0, 0};
    } else {
        // An unknown kind returns before the size and the picture are added to the answer.
        out["status"] = -2;
        return out;
    }
    out["size"] = {size, size};
    out["argb"] = argb;
    return out;
}

void Host::Emit(ordered_json line) {
    // Events come from several threads, and the lock keeps their lines from mixing. std::endl
    // flushes, so a reader at the other end of a pipe gets each line at once.
    std::lock_guard lock(m_outputLock);
    std::cout << line.dump() << std::endl;
}

std::string Host::NamedProperty(const std::string& name, bool* found) const {
    *found = true;
    // A name is accepted with or without the prefix: "Property/TCP/Ports" and "TCP/Ports" find the
    // same value.
    std::string key = name.rfind("Property/", 0) == 0 ? name.substr(9) : name;
    json props = m_config.value("properties", json::object());
    // The "properties" object wins over the separate keys below. Only text counts: a number stored
    // there is passed over and the search goes on.
    if (props.contains(key) && props[key].is_string()) return props[key];
    if (key == "TCP/Ports" && m_config.contains("ports")) return m_config["ports"].get<std::string>();
    if (key == "Security/Method" && m_config.contains("security")) return m_config["security"];
    if (key == "Security/ServerCertificate" && m_config.contains("cert")) return m_config["cert"];
    if (key == "Security/ServerPrivateKey" && m_config.contains("key")) return m_config["key"];
    // Counts as found even when nothing is configured. QueryProperty then answers with an empty
    // text and a size of 1, where an unknown name gives a size of 0.
    if (key == "Security/CACertificate") return m_config.value("ca", "");
    *found = false;
    return "";
}

int Host::QueryProperty(uint32_t code, void* buf, uint32_t cb, uint32_t* actual) {
    // Most codes read a setting and answer through answer_u32 or answer_text. Code 8 looks a value
    // up by name, and 4097 and 4098 are notices from the plug-in, printed as events with nothing
    // written to the buffer.
    switch (code) {
    case 1: return answer_u32(m_config.value("port", 0u), buf, cb, actual);
    case 2: return answer_text(m_config.value("bind", ""), buf, cb, actual);
    case 3: return answer_u32(uint32_t(m_screens.size()), buf, cb, actual);
    case 5: return answer_u32(m_config.value("video", 0u), buf, cb, actual);
    case 6: return answer_u32(m_config.value("video_quality", 75u), buf, cb, actual);
    case 7: return answer_u32(m_config.value("zorflsh", 0u), buf, cb, actual);
    case 8: {
        // The block is both question and answer: a 32-bit client number, then the name, which the
        // value replaces.
        if (!buf || cb < 8) return -2;
        auto* block = static_cast<char*>(buf);
        uint32_t client;
        memcpy(&client, block, 4);
        // Limited to the block, so a name without a closing zero ends where the block does. It is
        // copied because its place is overwritten further down.
        std::string name(block + 4, strnlen(block + 4, cb - 4));
        bool found;
        std::string value = NamedProperty(name, &found);
        if (!found) {
            *actual = 0;
            return 0;
        }
        // The client number keeps its four bytes, so a block of 20 takes a text of at most 15
        // characters and its zero. A longer value gives 41 and leaves the name in place.
        if (value.size() + 1 > cb - 4) return 41;
        memcpy(block + 4, value.c_str(), value.size() + 1);
        *actual = uint32_t(value.size()) + 1;
        return 0;
    }
    case 9:
        // Without the key the code counts as unsupported, whereas a missing "bind" under code 2 is
        // answered with an empty text.
        if (!m_config.contains("alt_address")) return -2;
        return answer_text(m_config["alt_address"], buf, cb, actual);
    case 4097: {
        int32_t port;
        memcpy(&port, buf, 4);
        *actual = cb;
        Emit({{"event", "port"}, {"port", port}});
        return 0;
    }
    case 4098: {
        // The record is the client number, the text's length and the text. strnlen stops at that
        // length or at a zero before it, so the text needs no closing zero.
        auto* rec = static_cast<const uint8_t*>(buf);
        uint32_t client, len;
        memcpy(&client, rec, 4);
        memcpy(&len, rec + 4, 4);
        *actual = cb;
        Emit({{"event", "client-notice"},
              {"client", client},
              {"text", std::string(reinterpret_cast<const char*>(rec + 8),
                                   strnlen(reinterpret_cast<const char*>(rec + 8), len))}});
        return 0;
    }
    default: return -2;
    }
}

int Host::Logon(uint32_t client, const char* user, const char* password, const char* domain) {
    bool accepted = false;
    // All three texts must match exactly. A field missing from the configuration counts as empty,
    // so a user listed without a domain matches only an empty domain, and an empty list refuses
    // everyone.
    for (const json& u : m_config.value("users", json::array()))
        if (u.value("user", "") == user && u.value("password", "") == password && u.value("domain", "") == domain)
            accepted = true;
    // The password is never written out.
    Emit({{"event", "logon"}, {"client", client}, {"user", user}, {"domain", domain}, {"accepted", accepted}});
    return accepted ? 0 : -1;
}

bool Host::Framebuffer(uint32_t screen, void* info) {
    if (screen >= m_screens.size()) return false;
    HostScreen& s = m_screens[screen];
    // The layout is the one the plug-in reads: an 8-byte pointer and six 32-bit values, 32 bytes
    // in all. The pointer leads to the live pixels, not to a copy, so they are to be read between
    // the lock and unlock callbacks.
    struct {
        const uint8_t* pixels;
        int32_t x, y;
        uint32_t width, height, bpp, lineSize;
    } fb{s.pixels.data(), 0, 0, s.width, s.height, s.bpp, s.width * ((s.bpp + 7) / 8)};
    // Screens stand side by side from left to right with their tops level: behind two screens of
    // 1024 the third starts at x = 2048.
    for (uint32_t i = 0; i < screen; i++) fb.x += int32_t(m_screens[i].width);
    memcpy(info, &fb, sizeof fb);
    return true;
}

void Host::LockScreen(uint32_t screen, bool lock) {
    if (screen >= m_screens.size()) return;
    // The lock outlives this call and is let go only by the matching call with false, so no guard
    // object can be used. Until then the resize command waits before it replaces the pixels.
    if (lock)
        m_screens[screen].lock.lock();
    else
        m_screens[screen].lock.unlock();
}

void Host::RunCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        // Commands run one after another on this thread, so a long "square" or "video-area" delays
        // the lines behind it. The end of the input ends the loop just as "quit" does.
        if (line == "quit") break;
        if (!line.empty()) Command(line);
    }
}

void Host::Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    // The branches below set defaults and then read over them. An argument missing at the end of
    // the line keeps its default, while a word that is not a number stores 0 and ends the reading
    // of that line.
    ordered_json out = {{"command", verb}};
    if (verb == "disconnect") {
        uint32_t client = 0, reconnect = 0;
        in >> client >> reconnect;
        out["status"] = reinterpret_cast<DisconnectFn>(m_entries.entry(3))(m_server, client, reconnect);
    } else if (verb == "enable") {
        int enable = 1;
        in >> enable;
        EnableConnections(enable != 0);
        out["status"] = 0;
    } else if (verb == "queryinfo") {
        uint32_t index = 0, size = 512;
        in >> index >> size;
        // A size of 0 asks with a null pointer, for the length alone; the vector still gets one
        // byte, so it is never empty.
        std::vector<uint8_t> buf(size ? size : 1);
        uint32_t got = 0;
        reinterpret_cast<QueryInfoFn>(m_entries.entry(12))(m_server, index, size ? buf.data() : nullptr, size, &got);
        out["index"] = index;
        out["size"] = got;
        // Indexes 8 to 11 are printed as text, and a reported length above the buffer gives an
        // empty text. Other answers are printed only when they are 4 or 8 bytes long, as a number.
        if (index >= 8 && index <= 11)
            out["value"] = got && got <= size ? std::string(reinterpret_cast<char*>(buf.data())) : "";
        else if (got == 4 || got == 8) {
            uint64_t v = 0;
            memcpy(&v, buf.data(), got);
            out["value"] = v;
        }
    } else if (verb == "resize") {
        uint32_t screen = 0, width = 0, height = 0;
        in >> screen >> width >> height;
        if (screen < m_screens.size() && width && height) {
            // The display lock is taken first and the screen's lock inside it. The inner one
            // covers the size and the pixels, which have to change together, and is dropped before
            // entry 4, so the plug-in can lock the screen while it handles the resize.
            std::lock_guard display(m_displayLock);
            {
                std::lock_guard lock(m_screens[screen].lock);
                m_screens[screen].width = width;
                m_screens[screen].height = height;
                FillScreen(screen);
            }
            reinterpret_cast<ResizeFn>(m_entries.entry(4))(m_server);
            out["status"] = 0;
        } else {
            out["status"] = -2;
        }
    } else if (verb == "update") {
        uint32_t screen = 0;
        int16_t rect[4] = {0, 0, 0, 0};
        in >> screen >> rect[0] >> rect[1] >> rect[2] >> rect[3];
        {
            // The block ends before CompleteUpdate, which takes the same lock itself.
            std::lock_guard display(m_displayLock);
            UpdateDisplay(screen, rect[0], rect[1], uint16_t(rect[2]), uint16_t(rect[3]));
        }
        CompleteUpdate();
        out["status"] = 0;
    } else if (verb == "square") {
        uint32_t screen = 0, size = 64, fps = 30, seconds = 10;
        in >> screen >> size >> fps >> seconds;
        // The screen number is checked here because MoveSquare uses it as an index without a test;
        // the same holds for PlayVideo below.
        out["frames"] = screen < m_screens.size() ? MoveSquare(screen, size, fps, seconds) : 0;
    } else if (verb == "video-area") {
        // video-area SCREEN X Y WIDTH HEIGHT FPS SECONDS [STOP-FILE]
        uint32_t screen = 0, width = 0, height = 0, fps = 25, seconds = 10;
        int32_t x = 0, y = 0;
        std::string stopFile;
        in >> screen >> x >> y >> width >> height >> fps >> seconds >> stopFile;
        out["frames"] = screen < m_screens.size() ? PlayVideo(screen, x, y, width, height, fps, seconds, stopFile) : 0;
    } else if (verb == "snapshot") {
        uint32_t screen = 0, bpp = 32;
        std::string path;
        in >> screen >> path >> bpp;
        out["status"] = Snapshot(screen, path, bpp) ? 0 : -2;
    } else if (verb == "pointer") {
        std::string kind;
        in >> kind;
        for (auto& [key, value] : LoadPointer(kind).items()) out[key] = value;
    } else if (verb == "redirect") {
        // redirect CLIENT [SERVER USER DOMAIN PASSWORD SESSION COOKIE]; "-" for an empty text.
        uint32_t client = 0;
        in >> client;
        std::vector<std::string> args{"127.0.0.1", "-", "-", "-", "0", "-"};
        std::string word;
        // Words replace the defaults from the front, and the first missing one ends the loop.
        // "redirect 3 hostA bob" sets the server and the user; domain, password and cookie become
        // empty and the session stays 0.
        for (size_t i = 0; i < args.size() && in >> word; i++) args[i] = word;
        for (std::string& a : args)
            if (a == "-") a.clear();
        auto fn = reinterpret_cast<RedirectFn>(m_entries.entry(13));
        out["status"] = fn ? fn(m_server, client, args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
                                uint32_t(std::stoul(args[4].empty() ? "0" : args[4])), args[5].c_str())
                           : -37;
    } else if (verb == "audio") {
        m_audio.Command(in, out);
    } else if (verb == "volume") {
        uint32_t left = 0, right = 0;
        in >> left >> right;
        out["status"] = reinterpret_cast<VolumeFn>(m_entries.entry(9))(m_server, left, right);
    } else if (verb == "audioin") {
        // audioin open CLIENT RATE CHANNELS BITS SAMPLES | audioin close CLIENT; the client
        // id is the request's context.
        std::string action;
        uint32_t client = 0, rate = 0, channels = 0, bits = 0, samples = 0;
        in >> action >> client >> rate >> channels >> bits >> samples;
        auto open = reinterpret_cast<AudioInOpenFn>(m_entries.entry(14));
        auto close = reinterpret_cast<AudioInCloseFn>(m_entries.entry(15));
        // The format is packed as for playback: 44100 Hz, 2 channels and 16 bits give 0x0102AC44.
        // The client number is passed twice, once as the context that AudioInput later prints.
        if (action == "open" && open)
            open(m_server, client, client, rate | channels << 16 | bits << 20, samples);
        else if (action == "close" && close)
            close(m_server, client);
        // Both entries return nothing, so 0 means that the call was made. An unknown action
        // answers -37, the same as a missing entry.
        out["status"] = (action == "open" && open) || (action == "close" && close) ? 0 : -37;
    } else if (verb == "tsmfraw") {
        TsmfRawCommand(in, out);
    } else if (verb == "image") {
        ImageCommand(in, out);
    } else if (verb == "videoin") {
        VideoInCommand(in, out);
    } else if (verb == "scard") {
        m_scard.Command(in, out);
    } else if (verb == "clip") {
        ClipboardCommand(in, out);
    } else if (verb == "usb") {
        // usb CLIENT HEX [BLOCK]: a request, and for a type-7 request the data block that
        // it points to (its length and address are filled in; the block is kept alive).
        uint32_t client = 0;
        std::string request, block;
        in >> client >> request >> block;
        std::vector<uint8_t> bytes = from_hex(request);
        // The length goes to offset 16 and the 8-byte address to offset 20, so the request needs
        // at least 28 bytes. A shorter one is sent as typed, without the block.
        if (!block.empty() && bytes.size() >= 28) {
            // Stored first and addressed afterwards, because the request must carry the address of
            // the kept bytes and not that of a temporary.
            m_usbBlocks.push_back(from_hex(block));
            uint32_t length = uint32_t(m_usbBlocks.back().size());
            uint64_t address = reinterpret_cast<uint64_t>(m_usbBlocks.back().data());
            memcpy(&bytes[16], &length, 4);
            memcpy(&bytes[20], &address, 8);
        }
        reinterpret_cast<UsbRequestFn>(m_entries.entry(10))(m_server, client, bytes.data(), uint32_t(bytes.size()));
        out["status"] = 0;
    } else if (verb == "getif") {
        std::string name;
        uint64_t version = 1, size = 0, cbVersion = 1, cbSize = 0;
        in >> name >> version >> size >> cbVersion >> cbSize;
        // Both tables have 16 words, with everything behind version and size at zero, so a
        // non-zero word afterwards was written by the plug-in.
        uint64_t table[16] = {version, size};
        uint64_t callbacks[16] = {cbVersion, cbSize};
        auto fn = reinterpret_cast<GetInterfaceFn>(m_entries.entry(16));
        out["name"] = name;
        out["status"] = fn ? fn(m_server, name.c_str(), table, callbacks, this) : -37;
        int filled = 0;
        // Counts the filled slots that lie within the requested size: 40 covers three of them, at
        // offsets 16, 24 and 32. The limit of 14 is what the table holds behind its header.
        for (uint64_t i = 0; i < 14 && 16 + 8 * i < size; i++) filled += table[2 + i] != 0;
        out["filled"] = filled;
        // Read back from the table after the call, so it shows what the plug-in left in the
        // header.
        out["header"] = {table[0], table[1]};
    } else {
        out["error"] = "unknown command";
    }
    // The reply is printed when the command is done, so events raised on this thread while it ran
    // come out before it.
    Emit(out);
}

// videoin attach|detach CLIENT DEVICE | videoin query CLIENT DEVICE CTX |
// videoin command CLIENT DEVICE CTX HEX; attach gives the device id as the device's context.
void Host::VideoInCommand(std::istringstream& in, ordered_json& out) {
    std::string action, hex;
    // The plug-in gets the client and the device as one pair of 32-bit numbers.
    uint32_t device[2] = {0, 0};
    uintptr_t context = 0;
    in >> action >> device[0] >> device[1] >> context >> hex;
    // The interface is requested in Create, and only with "videoin" in the configuration. Without
    // its first function no action can run.
    if (!m_videoIn[2]) {
        out["status"] = -37;
        return;
    }
    auto* request = reinterpret_cast<void*>(context);
    // A missing or malformed hex word gives no bytes, so the command then goes out with a size of
    // 0.
    std::vector<uint8_t> data = from_hex(hex);
    if (action == "attach")
        out["status"] = reinterpret_cast<VideoInAttachFn>(m_videoIn[2])(m_server, device,
                                                                        reinterpret_cast<void*>(uintptr_t(device[1])));
    else if (action == "detach")
        out["status"] = reinterpret_cast<VideoInDetachFn>(m_videoIn[3])(m_server, device);
    else if (action == "query")
        out["status"] = reinterpret_cast<VideoInQueryFn>(m_videoIn[4])(m_server, request, device);
    else if (action == "command")
        out["status"] = reinterpret_cast<VideoInCommandFn>(m_videoIn[5])(m_server, request, device, data.data(),
                                                                         uint32_t(data.size()));
    else
        out["error"] = "unknown videoin action";
}

using TsmfRawCreateFn = int (*)(void*, void*, uint32_t);
using TsmfRawCloseFn = int (*)(void*, uint32_t);
using TsmfRawSendFn = int (*)(void*, uint32_t, const void*, uint32_t);

// tsmfraw create CONTEXT | tsmfraw send HANDLE HEX | tsmfraw close HANDLE
void Host::TsmfRawCommand(std::istringstream& in, ordered_json& out) {
    // The interface is requested by the first tsmfraw command. Once word 2 is filled, later
    // commands skip this block; after a refusal that leaves it zero, the next command asks again.
    if (!m_tsmfRaw[2]) {
        // Three functions behind the 16-byte header make 40 bytes, one callback makes 24.
        m_tsmfRaw[0] = 1, m_tsmfRaw[1] = 40;
        m_tsmfRawCallbacks[0] = 1, m_tsmfRawCallbacks[1] = 24;
        m_tsmfRawCallbacks[2] = reinterpret_cast<uint64_t>(cb_tsmfraw);
        auto get = reinterpret_cast<GetInterfaceFn>(m_entries.entry(16));
        int rc = get ? get(m_server, "TSMFRAW", m_tsmfRaw, m_tsmfRawCallbacks, this) : -37;
        if (rc < 0) {
            out["status"] = rc;
            return;
        }
    }
    std::string action, hex;
    // For create this is the context number that cb_tsmfraw prints with its events; for send and
    // close it is the channel handle.
    uint32_t value = 0;
    in >> action >> value >> hex;
    if (action == "create") {
        out["status"] =
            reinterpret_cast<TsmfRawCreateFn>(m_tsmfRaw[2])(m_server, reinterpret_cast<void*>(uintptr_t(value)), 0);
    } else if (action == "close") {
        out["status"] = reinterpret_cast<TsmfRawCloseFn>(m_tsmfRaw[3])(m_server, value);
    } else if (action == "send") {
        std::vector<uint8_t> data = from_hex(hex);
        out["status"] =
            reinterpret_cast<TsmfRawSendFn>(m_tsmfRaw[4])(m_server, value, data.data(), uint32_t(data.size()));
    } else {
        out["error"] = "unknown tsmfraw action";
    }
}

using ImageCreateFn = int (*)(void*, void**, void*, uint32_t, uint32_t, const int32_t*, const char*, const void*,
                              uint32_t, uint32_t*);
using ImageCloseFn = void (*)(void*);
using ImageRegionFn = void (*)(void*, uint32_t, const int32_t*);
using ImageGeometryFn = int (*)(void*, const int32_t*);
using ImageQueryFn = int (*)(void*, const char*, void*, uint32_t, uint32_t*);
using ImageUpdateFn = void (*)(void*, int32_t, int32_t, uint32_t, uint32_t, const void*, uint32_t);

// image create SCREEN FLAGS L T R B | image update N X Y W H [FRAME] |
// image region N L T R B... | image move N L T R B | image query N SIZE | image close N.
// An update hands over a W x H picture of the moving picture's frame FRAME (BGRA).
void Host::ImageCommand(std::istringstream& in, ordered_json& out) {
    // Requested on first use, as in TsmfRawCommand. The size 72 is the header and seven functions,
    // words 2 to 8.
    if (!m_image[2]) {
        m_image[0] = 1, m_image[1] = 72;
        m_imageCallbacks[0] = 1, m_imageCallbacks[1] = 24;
        m_imageCallbacks[2] = reinterpret_cast<uint64_t>(cb_image_notify);
        auto get = reinterpret_cast<GetInterfaceFn>(m_entries.entry(16));
        int rc = get ? get(m_server, "IMAGE", m_image, m_imageCallbacks, this) : -37;
        if (rc < 0) {
            out["status"] = rc;
            return;
        }
    }
    std::string action;
    uint32_t number = 0;
    in >> action;
    // A create has no image number yet, so all its numbers belong to the values read below.
    if (action != "create") in >> number;
    // count is asked first because operator[] would add an entry for an unknown number; such a
    // number gives a null handle.
    void* handle = m_images.count(number) ? m_images[number] : nullptr;
    std::vector<int32_t> values;
    for (int32_t v; in >> v;) values.push_back(v);
    // Padded with zeros to at least six values, so the actions can use positions 0 to 5 whatever
    // was typed. Longer lists, as a region has them, keep their length.
    values.resize(std::max<size_t>(values.size(), 6));
    if (action == "create") {
        void* created = nullptr;
        uint32_t flags = 0;
        // Chosen before the call because it is the image's context, which cb_image_notify prints
        // and which may be needed while the create is still running. A failed create uses up its
        // number.
        number = ++m_lastImage;
        // The format id with its letters' cases swapped: the plug-in compares without case.
        std::string formatText = m_config.value("image_format", "bitmap_bgra8.07E46A64-E93E-41D4-A845-204094F5CCF1");
        int rc = reinterpret_cast<ImageCreateFn>(m_image[2])(
            m_server, &created, reinterpret_cast<void*>(uintptr_t(number)), uint32_t(values[0]), uint32_t(values[1]),
            &values[2], formatText.c_str(), nullptr, 0, &flags);
        out["status"] = rc;
        if (rc >= 0 && created) {
            m_images[number] = created;
            // Images with flag 1 or 4 are left out of this set, and an update then leaves the
            // screen's pixels alone. Flags 0 or 2 put the image in, 5 does not.
            if (!(values[1] & 5)) m_bitmapImages.insert(number);
            out["image"] = number;
            out["flags"] = flags;
        }
    } else if (action == "update") {
        auto width = uint32_t(values[2]), height = uint32_t(values[3]);
        std::vector<uint8_t> picture(size_t(width) * height * 4);
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < width; x++)
                store_pixel(&picture[(size_t(y) * width + x) * 4], 32, video_pixel(x, y, uint32_t(values[4])));
        // The record is zero but for four fields: width at 0, height at 4, the address of the
        // pixels at 24 and the bytes per line at 32. The picture itself is a local, so its address
        // holds only until this branch ends.
        uint8_t data[40] = {};
        uint64_t pixels = reinterpret_cast<uint64_t>(picture.data());
        uint32_t line = width * 4;
        memcpy(data, &width, 4);
        memcpy(data + 4, &height, 4);
        memcpy(data + 24, &pixels, 8);
        memcpy(data + 32, &line, 4);
        {
            std::lock_guard display(m_displayLock);
            reinterpret_cast<ImageUpdateFn>(m_image[8])(handle, values[0], values[1], width, height, data, sizeof data);
            // The screen keeps a bitmap image's picture, so that a snapshot shows what a
            // client should.
            HostScreen& s = m_screens[0];
            // The copy moves four bytes a pixel, so it needs a 32-bit screen, and a negative
            // position is not copied at all. What reaches over the right or lower border is left
            // out by the loop limits. Only screen 0 is written.
            bool keep = m_bitmapImages.count(number) && values[0] >= 0 && values[1] >= 0 && s.bpp == 32;
            for (uint32_t y = 0; keep && y < height && values[1] + y < s.height; y++)
                for (uint32_t x = 0; x < width && values[0] + x < s.width; x++)
                    memcpy(&s.pixels[((size_t(values[1]) + y) * s.width + values[0] + x) * 4],
                           &picture[(size_t(y) * width + x) * 4], 4);
            reinterpret_cast<UpdateFn>(m_entries.entry(5))(m_server, 0, nullptr, 0);
        }
        out["status"] = 0;
    } else if (action == "region") {
        // Cut to whole rectangles: 10 numbers make two, and the last two are dropped. A single
        // rectangle of four numbers was padded to six above and comes back to four here.
        values.resize(values.size() / 4 * 4);
        reinterpret_cast<ImageRegionFn>(m_image[4])(handle, uint32_t(values.size() / 4), values.data());
        out["status"] = 0;
    } else if (action == "move") {
        out["status"] = reinterpret_cast<ImageGeometryFn>(m_image[5])(handle, values.data());
    } else if (action == "query") {
        // One byte more than the size offered to the plug-in, and zeroed, so the text ends in a
        // zero even when the answer fills its whole room.
        std::vector<char> buffer(size_t(std::max(values[0], 0)) + 1);
        uint32_t length = 0;
        out["status"] =
            reinterpret_cast<ImageQueryFn>(m_image[7])(handle, "ID", buffer.data(), uint32_t(values[0]), &length);
        out["length"] = length;
        if (length && length <= uint32_t(values[0])) out["value"] = std::string(buffer.data());
    } else if (action == "close") {
        reinterpret_cast<ImageCloseFn>(m_image[3])(handle);
        // Forgotten after the close, so later commands with this number find a null handle.
        // Numbers are not given out again, since m_lastImage only counts up.
        m_images.erase(number);
        m_bitmapImages.erase(number);
        out["status"] = 0;
    } else {
        out["error"] = "unknown image action";
    }
}

// Event 1 carries the format word, event 2 recorded bytes, which go to the file named
// "audio_input_file" in the configuration.
void Host::AudioInput(uint64_t audioInCtx, uint32_t client, uint32_t event, const void* data, uint32_t cb) {
    ordered_json line = {
        {"event", "audio-input"}, {"client", client}, {"context", audioInCtx}, {"code", event}, {"size", cb}};
    if (event == 1 && data && cb >= 4) {
        uint32_t format;
        memcpy(&format, data, 4);
        line["format"] = format;
    }
    if (event == 2 && data && m_config.contains("audio_input_file")) {
        // The file is opened for appending at each block and closed again at once, so it is
        // complete on disk between blocks. The lock keeps blocks in one piece when two clients
        // record.
        std::lock_guard lock(m_audioInputLock);
        std::ofstream(m_config["audio_input_file"].get<std::string>(), std::ios::binary | std::ios::app)
            .write(static_cast<const char*>(data), cb);
    }
    // Recorded data comes every few milliseconds: only its first block is printed.
    if (event != 2 || !m_audioInputSeen.exchange(true)) Emit(line);
    // Any other event arms the flag again, so the first block of the next recording is printed as
    // well.
    if (event != 2) m_audioInputSeen = false;
}

void Host::ClipboardAnswer(uint32_t format) {
    if (m_config.value("clipboard_answer", "") == "never") return;
    std::vector<uint8_t> data;
    {
        std::lock_guard lock(m_clipboardLock);
        // Copied under the lock, which is released before the plug-in is called, so a "clip set"
        // is not held up by the answer. A format with nothing set is answered with a size of 0.
        data = m_clipboard[format];
    }
    reinterpret_cast<ClipboardFn>(m_entries.entry(11))(m_server, 2, format, data.data(), uint32_t(data.size()),
                                                       nullptr);
}

// clip set text|html TEXT... | clip set bitmap FILE.bmp | clip offer BITS | clip read BITS [SIZE]
void Host::ClipboardCommand(std::istringstream& in, ordered_json& out) {
    std::string action;
    in >> action;
    // One entry serves three functions, told apart by its second argument: 0 offers formats, 1
    // reads the client's data, and 2, in ClipboardAnswer, hands over the guest's.
    auto entry = reinterpret_cast<ClipboardFn>(m_entries.entry(11));
    if (action == "set") {
        std::string kind, value;
        in >> kind;
        // Skips the blanks after the kind and takes the rest of the line, so the text may contain
        // spaces.
        std::getline(in >> std::ws, value);
        std::vector<uint8_t> data;
        uint32_t bit = kind == "text" ? 1 : kind == "bitmap" ? 2 : kind == "html" ? 4 : 0;
        if (bit == 1) {  // UTF-16 with its terminating zero unit
            data = utf16le(value);
        } else if (bit == 4) {
            data.assign(value.begin(), value.end());
            data.push_back(0);
        } else if (bit == 2) {  // a BMP file without its 14-byte file header is a DIB
            std::ifstream file(value, std::ios::binary);
            std::vector<uint8_t> bmp((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (bmp.size() > 14) data.assign(bmp.begin() + 14, bmp.end());
        }
        // An unknown kind, an unreadable file or one of 14 bytes or less ends here, and what was
        // set before stays. An empty text passes, since its closing zero makes the data two bytes
        // long.
        if (!bit || data.empty()) {
            out["status"] = -2;
            return;
        }
        std::lock_guard lock(m_clipboardLock);
        m_clipboard[bit] = data;
        out["status"] = 0;
    } else if (action == "offer") {
        uint32_t bits = 0;
        in >> bits;
        // The bits go out as typed and may name several formats, 5 being text and html. They are
        // not compared with what is set.
        out["status"] = entry(m_server, 0, bits, nullptr, 0, nullptr);
    } else if (action == "read") {
        uint32_t bits = 0, size = 1 << 20;
        in >> bits >> size;
        std::vector<uint8_t> buf(size);
        uint32_t got = 0;
        out["status"] = entry(m_server, 1, bits, buf.data(), size, &got);
        out["size"] = got;
        // Decoded only for the text format, and only when the reported length fits the buffer;
        // otherwise the size alone is printed.
        if (bits == 1 && got <= size) out["text"] = utf8(buf.data(), got);
    } else {
        out["error"] = "unknown clip action";
    }
}

// Grants every intercept kind unless the configuration lists it under
// "refuse_intercepts"; a granted kind's slot gets the host's context for it, named
// after the kind in the configuration's "intercept_contexts" (or "kind-N").
int Host::Intercept(uint32_t client, uint32_t kind, void** slot) {
    bool refused = false;
    // One matching entry is enough to refuse the kind, for every client alike.
    for (const json& k : m_config.value("refuse_intercepts", json::array())) refused |= k == kind;
    Emit({{"event", "intercept"}, {"client", client}, {"kind", kind}, {"granted", !refused}});
    if (refused) return -37;
    std::lock_guard lock(m_contextLock);
    // The address of this stored string is the context given to the plug-in, so the entry must
    // stay in place while the plug-in may use it. A second grant of the same kind gives the same
    // address, whichever client it is for.
    std::string& name = m_contexts[kind];
    // JSON object keys are text, so kind 3 is looked up as "3" and is called "kind-3" when the
    // configuration has no name for it.
    name = m_config.value("intercept_contexts", json::object())
               .value(std::to_string(kind), "kind-" + std::to_string(kind));
    if (slot) *slot = &name;
    return 0;
}

std::string Host::ContextName(void* context) {
    std::lock_guard lock(m_contextLock);
    // Only addresses are compared; the pointer itself is never followed. A null pointer or one
    // that Intercept did not hand out gives an empty name.
    for (auto& [kind, name] : m_contexts)
        if (context == &name) return name;
    return "";
}
