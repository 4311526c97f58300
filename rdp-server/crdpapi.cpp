// The exported functions and the entry points the host calls. Every entry except
// CRDEGetInterface does nothing and answers 0 for a null server handle.
#include "crdpapi.h"
#include "audioin.h"

#include "pointer.h"
#include "server.h"
#include "shadowbuffer.h"

#include <cstring>
#include <new>

namespace {

// Turns host calls into server work. CRDECreateServer matches the callback table's version and
// size, builds and starts a CRDPServer, and hands back an opaque handle with one of four constant
// entry tables. The functions in those tables turn the handle back into the server, then either
// call a server method directly or post a small record to its output side. Colour pointer shapes
// are first converted into a temporary block. The handle comes from a successful create and is
// dead once the destroy entry has deleted the server.
void destroy_server(HCRDESERVER h) { delete crdpServer(h); }

int enable_connections(HCRDESERVER h, uint32_t enable) { return h ? crdpServer(h)->EnableConnections(enable != 0) : 0; }

int disconnect_client(HCRDESERVER h, uint32_t clientId, uint32_t reconnect) {
    return h ? crdpServer(h)->DisconnectClient(clientId, reconnect != 0) : 0;
}

void resize_display(HCRDESERVER h) {
    if (h) crdpServer(h)->ResizeDisplay();
}

struct UpdateRect {
    int16_t x, y;
    uint16_t width, height;
};
// update_display recognises a rectangle by its byte count alone, so a change in this size would
// change what the host has to send.
static_assert(sizeof(UpdateRect) == 8);

void update_display(HCRDESERVER h, uint32_t screen, const void* data, uint32_t cb) {
    if (!h) return;
    // Eight bytes with data are a dirty rectangle; a zero count with a null pointer ends the
    // update. Other combinations are ignored. The copy into a local means the host's data need not
    // be aligned.
    if (cb == sizeof(UpdateRect) && data) {
        UpdateRect r;
        memcpy(&r, data, sizeof r);
        crdpServer(h)->Shadow().Update(screen, r.x, r.y, r.width, r.height);
    } else if (cb == 0 && !data) {
        crdpServer(h)->UpdateComplete();
    }
}

void color_pointer(HCRDESERVER h, const void* shape) {
    if (!h || !shape) return;
    CRDPPointerShape* converted = crdpConvertColorPointer(shape);
    if (!converted) return;
    // The converted shape belongs to this function and is freed right after the call, so the
    // callee must not keep the pointer.
    pointerColorPointer(crdpServer(h), converted);
    CrtMemFree(converted);
}

int hide_pointer(HCRDESERVER h) { return h ? crdpServer(h)->PostOutput(CRDP_OUT_HIDE_POINTER, 0, nullptr, 0) : 0; }

void audio_samples(HCRDESERVER h, const void* frames, uint64_t cFrames, uint32_t format) {
    if (h) crdpServer(h)->AudioSamples(frames, cFrames, format);
}

int audio_volume(HCRDESERVER h, uint32_t left, uint32_t right) {
    if (!h) return 0;
    // Only the low 16 bits of each level travel, left first, in a four-byte payload; 65535 is the
    // highest level that passes unchanged.
    const uint16_t volume[2] = {uint16_t(left), uint16_t(right)};
    return crdpServer(h)->PostOutput(CRDP_OUT_AUDIO_VOLUME, 0, volume, sizeof volume);
}

void usb_request(HCRDESERVER h, uint32_t clientId, const void* data, uint32_t cb) {
    if (h) crdpServer(h)->PostOutputAndWake(CRDP_OUT_USB, clientId, data, cb);
}

int clipboard(HCRDESERVER h, uint32_t function, uint32_t format, const void* data, uint32_t cb, uint32_t* cbOut) {
    if (!h) {
        // With no server to fill in the length, it is zeroed here so the caller does not act on a
        // stale count.
        if (cbOut) *cbOut = 0;
        return 0;
    }
    return crdpServer(h)->ClipboardHostRequest(function, format, data, cb, cbOut);
}

void query_info(HCRDESERVER h, uint32_t index, void* buf, uint32_t cb, uint32_t* cbOut) {
    // The result length has no other way back, so without cbOut the query is skipped and buf stays
    // untouched.
    if (h && cbOut) crdpServer(h)->QueryInfo(index, buf, cb, cbOut);
}

int redirect_client(HCRDESERVER h, uint32_t clientId, const char* server, const char* user, const char* domain,
                    const char* password, uint32_t sessionId, const char* cookie) {
    return h ? crdpServer(h)->RedirectClient(clientId, server, user, domain, password, sessionId, cookie) : 0;
}

// Forwards a client's audio input to the host's callback; its address travels in the
// audio-input open record.
void audio_input_forward(CRDPServer* server, uint64_t audioInCtx, uint32_t clientId, uint32_t event, const void* data,
                         uint32_t cb) {
    const CRDECallbacks* cbs = server->Callbacks();
    // This function is reached through the address that audio_in_open stores, and only tables from
    // version 3 on offer that entry. Those are also the versions whose callback table includes
    // AudioInputEvent.
    if (cbs && cbs->AudioInputEvent) cbs->AudioInputEvent(server->HostContext(), audioInCtx, clientId, event, data, cb);
}

void audio_in_open(HCRDESERVER h, uint64_t audioInCtx, uint32_t clientId, uint32_t format, uint32_t samplesPerBlock) {
    if (!h) return;
    // The record carries the forwarder and the server pointer together, so the receiver can report
    // audio input without knowing the host's callbacks. The pointer is good only while the server
    // exists.
    AudioInputOpenRecord record{audioInCtx, format, samplesPerBlock, audio_input_forward, crdpServer(h)};
    crdpServer(h)->PostOutputAndWake(CRDP_OUT_AUDIO_INPUT_OPEN, clientId, &record, sizeof record);
}

void audio_in_close(HCRDESERVER h, uint32_t clientId) {
    if (!h) return;
    const uint8_t zero[8] = {};
    crdpServer(h)->PostOutputAndWake(CRDP_OUT_AUDIO_INPUT_CLOSE, clientId, zero, sizeof zero);
}

int get_interface(HCRDESERVER h, const char* name, CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks,
                  void* hostCtx) {
    // A null handle or name gives an error code rather than 0, which a caller could take for
    // success. The remaining arguments are passed on as they come.
    if (!h || !name) return CRT_E_NOT_SUPPORTED;
    return crdpServer(h)->GetInterface(name, iface, callbacks, hostCtx);
}

// The initialisers are positional and must follow the member order of CRDEEntryPoints. Entries
// newer than the requested version become null, while the declared size tells the host where its
// table ends.
constexpr CRDEEntryPoints make_table(uint64_t version, uint64_t size) {
    return {{version, size},
            destroy_server,
            enable_connections,
            disconnect_client,
            resize_display,
            update_display,
            color_pointer,
            hide_pointer,
            audio_samples,
            audio_volume,
            usb_request,
            clipboard,
            query_info,
            version >= 2 ? redirect_client : nullptr,
            version >= 3 ? audio_in_open : nullptr,
            version >= 3 ? audio_in_close : nullptr,
            version >= 4 ? get_interface : nullptr};
}

// Indexed by version minus one. Each size is the 16-byte header plus eight bytes per entry: 12
// entries give 112, 13 give 120, 15 give 136 and 16 give 144. The objects themselves all have the
// full 144-byte layout.
const CRDEEntryPoints g_entryTables[4] = {make_table(1, 112), make_table(2, 120), make_table(3, 136),
                                          make_table(4, 144)};

// The closing null is the only end mark, so new names go before it.
const char* const g_supportedProperties[] = {"TCP/Ports",
                                             "TCP/Address",
                                             "VideoChannel/Enabled",
                                             "VideoChannel/Quality",
                                             "VideoChannel/DownscaleProtection",
                                             "Client/DisableDisplay",
                                             "Client/DisableInput",
                                             "Client/DisableAudio",
                                             "Client/DisableUSB",
                                             "Client/DisableClipboard",
                                             "Client/DisableUpstreamAudio",
                                             "Client/DisableRDPDR",
                                             "H3DRedirect/Enabled",
                                             "Security/Method",
                                             "Security/ServerCertificate",
                                             "Security/ServerPrivateKey",
                                             "Security/CACertificate",
                                             "Audio/RateCorrectionMode",
                                             "Audio/LogPath",
                                             nullptr};

}  // namespace

// The void pointer must have been made from a CRDPServer pointer. The cast restores that type
// first, and the conversion to the base class then applies any address adjustment.
CRDPDesktop* crdpDesktop(void* serverCtx) { return static_cast<CRDPServer*>(serverCtx); }

// Converts a top-down shape with three colour bytes per pixel into a bottom-up one with four. The
// input is a 12-byte header, the AND mask and then the colour rows. Returns null for an oversized
// shape or when memory runs out; otherwise the caller frees the result with CrtMemFree.
CRDPPointerShape* crdpConvertColorPointer(const void* shape) {
    uint16_t h[6];
    memcpy(h, shape, sizeof h);
    uint16_t hotX = h[0], hotY = h[1], width = h[2], height = h[3], andLength = h[4];
    // Caps the colour data at 256 * 256 * 4 = 262144 bytes, so the size sums below cannot overflow
    // 32 bits.
    if (width > 256 || height > 256) return nullptr;
    uint32_t xorLength = uint32_t(width) * height * 4;
    auto* out = static_cast<CRDPPointerShape*>(CrtMemAllocZTag(xorLength + andLength + 14u, CRT_MEM_TAG));
    if (!out) return nullptr;
    out->hotX = hotX;
    out->hotY = hotY;
    out->width = width;
    out->height = height;
    out->andLength = andLength;
    out->xorLength = xorLength;
    const uint8_t* andSrc = static_cast<const uint8_t*>(shape) + 12;
    const uint8_t* colourSrc = andSrc + andLength;
    // One mask bit per pixel, rounded up to whole bytes: a width of 32 takes 4 bytes, 33 takes 5.
    uint32_t andRow = (width + 7u) / 8u;
    uint8_t* andDst = out->data;
    uint8_t* colourDst = out->data + andLength;
    for (uint32_t row = 0; row < height; row++) {
        // Flips the image vertically: with height 32, source row 0 lands in row 31.
        uint32_t dstRow = height - 1 - row;
        // Keeps mask writes inside andLength, as the colour data follows directly. For 32 x 32
        // with andLength 128, the last row ends at 32 * 4 = 128 and is just allowed.
        if (uint64_t(dstRow + 1) * andRow <= andLength) memcpy(andDst + dstRow * andRow, andSrc + row * andRow, andRow);
        // Source rows are packed without padding, so a width of 5 advances 15 bytes per row here
        // and 20 in the destination.
        const uint8_t* src = colourSrc + uint64_t(row) * 3 * width;
        uint8_t* dst = colourDst + uint64_t(dstRow) * 4 * width;
        for (uint32_t x = 0; x < width; x++) {
            dst[4 * x] = src[3 * x];
            dst[4 * x + 1] = src[3 * x + 1];
            dst[4 * x + 2] = src[3 * x + 2];
            dst[4 * x + 3] = 0;
        }
    }
    return out;
}

CRDE_EXPORT int CRDECreateServer(const CRDECallbacks* callbacks, void* hostCtx, const CRDEEntryPoints** entries,
                                 HCRDESERVER* server) {
    if (!callbacks) return CRT_E_VERSION_MISMATCH;
    uint64_t version = callbacks->header.u64Version, size = callbacks->header.u64Size;
    // Sizes must match exactly, not just be large enough: 112 bytes are the header and 12
    // callbacks, and 120 add AudioInputEvent.
    bool known = ((version == 1 || version == 2) && size == 112) || ((version == 3 || version == 4) && size == 120);
    if (!known) return CRT_E_VERSION_MISMATCH;
    auto* s = new (std::nothrow) CRDPServer(version, callbacks, hostCtx);
    if (!s) return CRT_E_NO_MEMORY;
    // Only negative codes are failures. Then the server is deleted and neither output is written,
    // so the destructor must cope with a server whose start did not succeed. Other codes reach the
    // host unchanged.
    int rc = s->Start();
    if (rc < 0) {
        delete s;
        return rc;
    }
    // The version check above limits the index to 0 through 3. The table is static and shared by
    // servers of the same version.
    if (entries) *entries = &g_entryTables[version - 1];
    if (server) *server = crdpHandle(s);
    return rc;
}

CRDE_EXPORT const char* const* CRDESupportedProperties() { return g_supportedProperties; }
