// The binary boundary with the hypervisor: the two exported functions, the host's
// callback table, the four versions of the entry-point table, the framebuffer
// description, property codes and notices. Every table is a header {version, size}
// followed by 64-bit function pointers; layouts are checked at compile time. The host
// may call the entries from any of its threads.
#pragma once
#include <cstddef>
#include <cstdint>

// Fixes the binary contract by which a host and the server call each other. The host fills a
// callback table and passes it with its own context pointer to CRDECreateServer, which returns a
// handle and an entry table. The host gives the handle first in each entry call, and the server
// gives the context pointer first in each callback. Both tables start with this header, whose
// version and size say which members exist, so members may only be added at the end. The
// compile-time checks stop a build whose layout has shifted, since a separately built host would
// then call the wrong slot.
struct CRDEInterfaceHeader {
    uint64_t u64Version;
    uint64_t u64Size;
};

// Passed to FramebufferQuery to be filled in for one screen. The origins are signed, so a screen
// can lie left of or above the desktop's zero point.
struct CRDEFramebufferInfo {
    const uint8_t* pixels;  // top-left pixel
    int32_t xOrigin;        // place of the screen in the guest desktop
    int32_t yOrigin;
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    uint32_t lineSize;
};

using PFNCRDEQUERYPROPERTY = int (*)(void* host, uint32_t code, void* buf, uint32_t cb, uint32_t* cbActual);
using PFNCRDECLIENTLOGON = int (*)(void* host, uint32_t clientId, const char* user, const char* password,
                                   const char* domain);
using PFNCRDECLIENTCONNECT = void (*)(void* host, uint32_t clientId);
using PFNCRDECLIENTDISCONNECT = void (*)(void* host, uint32_t clientId, uint32_t interceptMask);
using PFNCRDEINTERCEPTREQUEST = int (*)(void* host, uint32_t clientId, uint32_t kind, void** slot);
using PFNCRDEUSBEVENT = int (*)(void* host, void* usbCtx, uint32_t clientId, uint32_t code, const void* data,
                                uint32_t cb);
using PFNCRDECLIPBOARDEVENT = int (*)(void* host, void* clipCtx, uint32_t clientId, uint32_t function, uint32_t format,
                                      const void* data, uint32_t cb);
using PFNCRDEFRAMEBUFFERQUERY = int (*)(void* host, uint32_t screenId, CRDEFramebufferInfo* info);
using PFNCRDEFRAMEBUFFERLOCK = void (*)(void* host, uint32_t screenId);
using PFNCRDEFRAMEBUFFERUNLOCK = void (*)(void* host, uint32_t screenId);
using PFNCRDEINPUTEVENT = void (*)(void* host, uint32_t type, const void* data, uint32_t cb);
using PFNCRDEVIDEOMODEHINT = void (*)(void* host, uint32_t width, uint32_t height, uint32_t bpp, uint32_t screenId);
using PFNCRDEAUDIOINPUTEVENT = void (*)(void* host, uint64_t audioInCtx, uint32_t clientId, uint32_t event,
                                        const void* data, uint32_t cb);

// Tables of versions 1 and 2 end after VideoModeHint at 112 bytes. AudioInputEvent lies outside
// them, so it must not be read through the pointer such a host passes in.
struct CRDECallbacks {
    CRDEInterfaceHeader header;
    PFNCRDEQUERYPROPERTY QueryProperty;
    PFNCRDECLIENTLOGON ClientLogon;
    PFNCRDECLIENTCONNECT ClientConnect;
    PFNCRDECLIENTDISCONNECT ClientDisconnect;
    PFNCRDEINTERCEPTREQUEST InterceptRequest;
    PFNCRDEUSBEVENT USBEvent;
    PFNCRDECLIPBOARDEVENT ClipboardEvent;
    PFNCRDEFRAMEBUFFERQUERY FramebufferQuery;
    PFNCRDEFRAMEBUFFERLOCK FramebufferLock;
    PFNCRDEFRAMEBUFFERUNLOCK FramebufferUnlock;
    PFNCRDEINPUTEVENT InputEvent;
    PFNCRDEVIDEOMODEHINT VideoModeHint;
    PFNCRDEAUDIOINPUTEVENT AudioInputEvent;  // versions 3 and 4 only
};

// Declared but not defined here, so a host can only hold and return the pointer, and the compiler
// rejects unrelated pointer types in its place.
struct CRDEServerOpaque;
using HCRDESERVER = CRDEServerOpaque*;

// A host must check the version or size before using the later members: in an older table they are
// null and lie beyond the declared size.
struct CRDEEntryPoints {
    CRDEInterfaceHeader header;
    void (*CRDEDestroyServer)(HCRDESERVER);
    int (*CRDEEnableConnections)(HCRDESERVER, uint32_t enable);
    int (*CRDEDisconnectClient)(HCRDESERVER, uint32_t clientId, uint32_t reconnect);
    void (*CRDEResizeDisplay)(HCRDESERVER);
    void (*CRDEUpdateDisplay)(HCRDESERVER, uint32_t screenId, const void* data, uint32_t cb);
    // No length is passed, so the shape's own header determines how much is read: 12 bytes, the
    // mask length and three bytes per pixel. A 32 x 32 shape with a 128-byte mask needs 12 + 128 +
    // 3072 = 3212 readable bytes.
    void (*CRDEColorPointer)(HCRDESERVER, const void* shape);
    int (*CRDEHidePointer)(HCRDESERVER);
    void (*CRDEAudioSamples)(HCRDESERVER, const void* frames, uint64_t cFrames, uint32_t format);
    int (*CRDEAudioVolume)(HCRDESERVER, uint32_t left, uint32_t right);
    void (*CRDEUSBRequest)(HCRDESERVER, uint32_t clientId, const void* data, uint32_t cb);
    int (*CRDEClipboard)(HCRDESERVER, uint32_t function, uint32_t format, const void* data, uint32_t cb,
                         uint32_t* cbOut);
    void (*CRDEQueryInfo)(HCRDESERVER, uint32_t index, void* buf, uint32_t cb, uint32_t* cbOut);
    int (*CRDERedirectClient)(HCRDESERVER, uint32_t clientId, const char* server, const char* user, const char* domain,
                              const char* password, uint32_t sessionId, const char* cookie);
    // audioInCtx is the host's own value; it comes back in AudioInputEvent so that the host can
    // match events to this request.
    void (*CRDEAudioInOpen)(HCRDESERVER, uint64_t audioInCtx, uint32_t clientId, uint32_t format,
                            uint32_t samplesPerBlock);
    void (*CRDEAudioInClose)(HCRDESERVER, uint32_t clientId);
    int (*CRDEGetInterface)(HCRDESERVER, const char* name, CRDEInterfaceHeader* iface,
                            const CRDEInterfaceHeader* callbacks, void* hostCtx);
};

// Sizes and offsets that the host relies on.
static_assert(sizeof(CRDEInterfaceHeader) == 16);
// One 8-byte pointer and six 4-byte fields, with no padding.
static_assert(sizeof(CRDEFramebufferInfo) == 32);
static_assert(offsetof(CRDEFramebufferInfo, xOrigin) == 8 && offsetof(CRDEFramebufferInfo, lineSize) == 28);
// The header and 13 pointers: 16 + 13 * 8 = 120. A target with 4-byte pointers fails here.
static_assert(sizeof(CRDECallbacks) == 120);
// The offsets are checked one by one because swapping two callbacks would leave the total size
// unchanged.
static_assert(offsetof(CRDECallbacks, QueryProperty) == 16);
static_assert(offsetof(CRDECallbacks, ClientLogon) == 24);
static_assert(offsetof(CRDECallbacks, ClientConnect) == 32);
static_assert(offsetof(CRDECallbacks, ClientDisconnect) == 40);
static_assert(offsetof(CRDECallbacks, InterceptRequest) == 48);
static_assert(offsetof(CRDECallbacks, USBEvent) == 56);
static_assert(offsetof(CRDECallbacks, ClipboardEvent) == 64);
static_assert(offsetof(CRDECallbacks, FramebufferQuery) == 72);
static_assert(offsetof(CRDECallbacks, FramebufferLock) == 80);
static_assert(offsetof(CRDECallbacks, FramebufferUnlock) == 88);
static_assert(offsetof(CRDECallbacks, InputEvent) == 96);
static_assert(offsetof(CRDECallbacks, VideoModeHint) == 104);
static_assert(offsetof(CRDECallbacks, AudioInputEvent) == 112);
static_assert(sizeof(CRDEEntryPoints) == 144);
// The end of a version's last entry must equal the size given for that version in the table
// definitions. If an entry is added, both places have to change together.
static_assert(offsetof(CRDEEntryPoints, CRDEQueryInfo) + 8 == 112);       // version 1: entries 1-12
static_assert(offsetof(CRDEEntryPoints, CRDERedirectClient) + 8 == 120);  // version 2: 1-13
static_assert(offsetof(CRDEEntryPoints, CRDEAudioInClose) + 8 == 136);    // version 3: 1-15
static_assert(offsetof(CRDEEntryPoints, CRDEGetInterface) + 8 == 144);    // version 4: 1-16

// Property codes of QueryProperty: queries fill the buffer, notices hand a record over.
enum : uint32_t {
    // These numbers are part of the binary interface, so existing ones must keep their values. 4
    // is not assigned here, and the notices start well apart, at 4097.
    CRDE_PROP_TCP_PORT = 1,
    CRDE_PROP_TCP_ADDRESS = 2,
    CRDE_PROP_MONITOR_COUNT = 3,
    CRDE_PROP_VIDEO_ENABLED = 5,
    CRDE_PROP_VIDEO_QUALITY = 6,
    CRDE_PROP_ZORFLSH_ALLOWED = 7,
    CRDE_PROP_NAMED = 8,
    CRDE_PROP_ALT_ADDRESS = 9,
    CRDE_NOTICE_PORT = 4097,
    CRDE_NOTICE_CLIENT = 4098,
};
// A positive value, so a test for negative codes does not catch it; callers have to compare with
// it explicitly.
constexpr int CRDE_ANSWER_BUFFER_TOO_SMALL = 41;
constexpr uint32_t CRDE_NAMED_PROPERTY_BLOCK = 4096;

// Host input types of InputEvent.
enum : uint32_t {
    // Zero is a real event type and cannot be used to mean that there is no event.
    CRDE_INPUT_SCANCODE = 0,
    CRDE_INPUT_POINTER = 1,
    CRDE_INPUT_CTRL_DEL = 2,
    CRDE_INPUT_CTRL_R = 3,
    CRDE_INPUT_SYNC = 4,
};

// Intercept kinds of InterceptRequest.
enum : uint32_t {
    // Each kind is a separate bit, so several fit into one mask: audio with clipboard is 1 | 4 =
    // 5. A new kind needs an unused bit, the next being 16.
    CRDE_INTERCEPT_AUDIO = 1,
    CRDE_INTERCEPT_USB = 2,
    CRDE_INTERCEPT_CLIPBOARD = 4,
    CRDE_INTERCEPT_AUDIO_INPUT = 8,
};

// C linkage keeps the names unmangled, so a host can look them up by name. Default visibility
// keeps them exported even when the library is built with hidden symbols.
#define CRDE_EXPORT extern "C" __attribute__((visibility("default")))

// A negative result means failure, and the output pointers are then left as they were. Either
// output may be null if the caller does not want it. The returned table is constant and must not
// be freed.
CRDE_EXPORT int CRDECreateServer(const CRDECallbacks* callbacks, void* hostCtx, const CRDEEntryPoints** entries,
                                 HCRDESERVER* server);
// The list ends with a null pointer and has static lifetime, so the caller walks it to the null
// and frees nothing.
CRDE_EXPORT const char* const* CRDESupportedProperties();
