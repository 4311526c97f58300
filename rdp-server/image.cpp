/*
 * Implements the host's image calls as plain functions that turn the opaque handle back into a
 * CRDPImage and dispatch to it. image_create picks the class from the flags, runs Init and gives
 * the host the handle, which stays valid until image_close deletes it. A bitmap update goes
 * straight to the shadow buffer of the screen. A video update is offered to the stream started in
 * Init, which pulls the pixels through Fill and reports events through Notify to the host's
 * callback.
 */
#include "image.h"

#include "desktop.h"
#include "shadowbuffer.h"
#include "videohandler.h"
#include "wire.h"

#include <cstring>
#include <new>

namespace {

const char kFormatBgra[] = "BITMAP_BGRA8.07e46a64-e93e-41d4-a845-204094f5ccf1";
constexpr uint32_t kImageDataSize = 40;
enum : uint32_t { kFlagVideo = 1, kFlagVideoStream = 4 };

// Rectangles of the interface: left, top, right, bottom (exclusive).
struct ImageRect {
    int32_t left, top, right, bottom;
};

// The picture of an update: its size, its first pixel and the bytes between rows.
struct ImageData {
    uint32_t width, height;
    const uint8_t* pixels;
    uint32_t lineSize;
};

// The update's data: width and height, 16 reserved bytes, the address of the first
// pixel (in the host's own byte order), the line size and 4 reserved bytes.
bool read_data(const void* data, uint32_t cb, ImageData* out) {
    // The size must match exactly: 4 + 4 + 16 + 8 + 4 + 4 = 40. The last 4 bytes are counted here
    // but never read.
    if (!data || cb != kImageDataSize) return false;
    CRDPReader in(static_cast<const uint8_t*>(data), cb);
    uint64_t pixels = 0;
    if (!in.U32(&out->width) || !in.U32(&out->height) || !in.Skip(16) || !in.Copy(&pixels, sizeof pixels) ||
        !in.U32(&out->lineSize))
        return false;
    out->pixels = reinterpret_cast<const uint8_t*>(uintptr_t(pixels));
    return out->pixels != nullptr;
}

using PFNIMAGENOTIFY = int (*)(void* hostCtx, void* imageCtx, void* image, uint32_t code, const void* data,
                               uint32_t cb);

class CRDPImage {
public:
    CRDPImage(CRDPDesktop* desktop, void* ctx, uint32_t screen) : m_desktop(desktop), m_ctx(ctx), m_screen(screen) {}
    virtual ~CRDPImage() = default;
    // Gives the image its identity, a fresh UUID as text. The stored length includes the NUL, so
    // the 36 characters of a UUID count as 37, and it stays 0 when the UUID could not be made.
    virtual int Init(uint32_t flags, const ImageRect& rect, uint32_t* resultFlags) {
        *resultFlags = 0;
        CRTUUID uuid;
        int rc = CrtUuidCreate(&uuid);
        if (rc >= 0) rc = CrtUuidToStr(&uuid, m_id, sizeof m_id);
        m_idLength = rc >= 0 ? uint32_t(strlen(m_id) + 1) : 0;
        return rc < 0 ? rc : 0;
    }
    virtual int SetRegion(uint32_t count, const ImageRect* rects) = 0;
    virtual int SetGeometry(const ImageRect& rect) = 0;
    virtual void Update(int32_t x, int32_t y, uint32_t width, uint32_t height, const void* data, uint32_t cb) = 0;

    // The length is set before the buffer is checked, so a caller may pass a null buffer, learn
    // the size from the failed call and ask again.
    int QueryId(char* buffer, uint32_t cb, uint32_t* length) {
        *length = m_idLength;
        if (!buffer || cb < m_idLength) return CRT_E_BUFFER_OVERFLOW;
        memcpy(buffer, m_id, m_idLength);
        return 0;
    }

protected:
    CRDPDesktop* m_desktop;
    void* m_ctx;
    uint32_t m_screen;
    char m_id[64] = {};
    uint32_t m_idLength = 0;
};

// Pixels written into the screen's shadow buffer, converted from BGRA when the screen
// has another depth.
class CRDPImageBitmap final : public CRDPImage {
public:
    using CRDPImage::CRDPImage;
    int SetRegion(uint32_t, const ImageRect*) override { return CRT_E_NOT_SUPPORTED; }
    int SetGeometry(const ImageRect&) override { return 0; }
    void Update(int32_t x, int32_t y, uint32_t width, uint32_t height, const void* data, uint32_t cb) override {
        ImageData d;
        if (!read_data(data, cb, &d)) return;
        // Limits the copy to what the picture holds: an update of 100 x 50 with a picture of 80 x
        // 60 writes 80 x 50.
        width = std::min(width, d.width), height = std::min(height, d.height);
        m_desktop->Shadow().UpdateEx(m_screen, x, y, width, height, d.pixels, d.lineSize, false, 32);
    }
};

// A direct video stream: every update is the stream's next frame.
class CRDPImageMJPEG final : public CRDPImage {
public:
    using CRDPImage::CRDPImage;
    // Stream 0 means none was started, as when Init failed and image_create deletes the object.
    // Stopping matters because the handler was given this object's address for Notify.
    ~CRDPImageMJPEG() override {
        if (m_stream) videoStreamStop(Handler(), m_stream);
    }
    int Init(uint32_t flags, const ImageRect& r, uint32_t* resultFlags) override {
        int rc = CRDPImage::Init(flags, r, resultFlags);
        if (rc < 0) return rc;
        // image_create chooses this class for either video flag, but only the stream flag is
        // accepted here; with kFlagVideo alone the creation fails.
        if (!(flags & kFlagVideoStream)) return CRT_E_INVALID_PARAMETER;
        // Turns edges into origin and size: 100, 50, 740, 530 becomes 640 x 480 at 100, 50. Update
        // compares each picture with this size.
        m_rect = {r.left, r.top, r.right - r.left, r.bottom - r.top};
        if (!videoStreamStart(Handler(), &m_stream, m_rect, m_screen, {this, Notify})) return CRT_E_NOT_SUPPORTED;
        *resultFlags = 1;
        return 0;
    }
    int SetRegion(uint32_t count, const ImageRect* rects) override {
        // The cast below reinterprets the host's array in place, so both records must have the
        // same size. A count outside 1 to VIDEO_REGION_MAX leaves the region as it was and still
        // returns 0.
        static_assert(sizeof(ImageRect) == sizeof(VideoRegionRect));
        if (count >= 1 && count <= VIDEO_REGION_MAX)
            videoStreamSetRegion(Handler(), m_stream, count, reinterpret_cast<const VideoRegionRect*>(rects));
        return 0;
    }
    // The handler takes edges here, unlike the origin and size given at the start. m_rect is not
    // changed, so pictures are still measured against the size from Init.
    int SetGeometry(const ImageRect& r) override {
        VideoRegionRect moved{r.left, r.top, r.right, r.bottom};
        return videoStreamMove(Handler(), m_stream, &moved);
    }
    // The picture must have the stream's size: it is the whole frame.
    void Update(int32_t, int32_t, uint32_t, uint32_t, const void* data, uint32_t cb) override {
        ImageData d;
        if (!read_data(data, cb, &d) || d.width != uint32_t(m_rect.width) || d.height != uint32_t(m_rect.height))
            return;
        // d lives on this stack frame and the host's pixels are only borrowed, so Fill has to run
        // before this call returns.
        videoStreamFrame(Handler(), m_stream, Fill, &d);
    }

private:
    VideoHandler* Handler() const { return m_desktop->Shadow().GetVideoHandler(); }

    // Writes tightly packed rows of 4 bytes a pixel, whatever the source's line size. At 640
    // pixels a row is 2560 bytes: a source line of 2560 is copied in one go, while one of 2688 is
    // copied row by row to drop the 128 bytes of padding.
    static int Fill(void* ctx, uint8_t* pixels, uint32_t cb) {
        const ImageData& d = *static_cast<const ImageData*>(ctx);
        size_t row = size_t(d.width) * 4;
        if (cb < row * d.height) return CRT_E_INVALID_PARAMETER;
        if (d.lineSize == row) {
            memcpy(pixels, d.pixels, row * d.height);
        } else {
            for (uint32_t y = 0; y < d.height; y++) memcpy(pixels + y * row, d.pixels + size_t(y) * d.lineSize, row);
        }
        return 0;
    }

    static int Notify(void* ctx, uint32_t streamId, uint32_t code, const void* data, uint32_t cb) {
        auto* self = static_cast<CRDPImageMJPEG*>(ctx);
        // Events for a stream other than this image's own are swallowed as handled.
        if (streamId != self->m_stream) return 0;
        const CRDEHostInterface& host = self->m_desktop->ImageHost();
        auto fn = reinterpret_cast<PFNIMAGENOTIFY>(host.callbacks.entries[0]);
        // The host's table may leave its only entry null; the handler then gets
        // CRT_E_NOT_SUPPORTED.
        if (!fn) return CRT_E_NOT_SUPPORTED;
        return fn(host.hostCtx, self->m_ctx, self, code, data, cb);
    }

    uint32_t m_stream = 0;
    CRDPRect m_rect{};
};

CRDPImage* image_of(void* handle) { return static_cast<CRDPImage*>(handle); }

int image_create(void* serverCtx, void** handle, void* imageCtx, uint32_t screen, uint32_t flags, const ImageRect* rect,
                 const char* format, const void*, uint32_t, uint32_t* resultFlags) {
    if (!serverCtx) return 0;
    // The format name is compared without regard to case, and BGRA is the only one accepted.
    if (!handle || !rect || !format || CrtStrICmp(format, kFormatBgra) != 0) return CRT_E_NOT_SUPPORTED;
    CRDPDesktop* desktop = crdpDesktop(serverCtx);
    CRDPImage* image = flags & (kFlagVideo | kFlagVideoStream)
                           ? static_cast<CRDPImage*>(new (std::nothrow) CRDPImageMJPEG(desktop, imageCtx, screen))
                           : new (std::nothrow) CRDPImageBitmap(desktop, imageCtx, screen);
    if (!image) return CRT_E_NO_MEMORY;
    uint32_t result = 0;
    int rc = image->Init(flags, *rect, &result);
    // *handle is written only after Init succeeded, so a failed creation leaves nothing for the
    // host to close.
    if (rc < 0) {
        delete image;
        return rc;
    }
    *handle = image;
    if (resultFlags) *resultFlags = result;
    return 0;
}

// The virtual destructor ends a video image's stream; a null handle is harmless to delete.
void image_close(void* handle) { delete image_of(handle); }

void image_set_region(void* handle, uint32_t count, const ImageRect* rects) {
    if (handle && rects) image_of(handle)->SetRegion(count, rects);
}

// A null handle counts as success, matching image_create, which returns 0 without a handle when
// there is no server context.
int image_set_geometry(void* handle, const ImageRect* rect) {
    if (!handle) return 0;
    return rect ? image_of(handle)->SetGeometry(*rect) : CRT_E_INVALID_PARAMETER;
}

int image_set_property(void* handle, ...) { return handle ? CRT_E_NOT_SUPPORTED : 0; }

int image_query_property(void* handle, const char* name, void* buffer, uint32_t cb, uint32_t* length) {
    if (!handle) return 0;
    if (!name || strcmp(name, "ID") != 0 || !length) return CRT_E_NOT_SUPPORTED;
    return image_of(handle)->QueryId(static_cast<char*>(buffer), cb, length);
}

void image_update(void* handle, int32_t x, int32_t y, uint32_t width, uint32_t height, const void* data, uint32_t cb) {
    if (handle) image_of(handle)->Update(x, y, width, height, data, cb);
}

}  // namespace

// The server's table is a 16-byte header and 7 pointers, 16 + 7 * 8 = 72; the host's has one
// entry, 24. The callbacks are only checked here; Notify reads them from the desktop's ImageHost.
int imageGetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks) {
    int rc = crdpCheckInterface(iface, 1, 72, callbacks, 1, 24);
    if (rc < 0) return rc;
    auto* table = reinterpret_cast<CRDEInterfaceTable*>(iface);
    void* entries[7] = {reinterpret_cast<void*>(image_create),       reinterpret_cast<void*>(image_close),
                        reinterpret_cast<void*>(image_set_region),   reinterpret_cast<void*>(image_set_geometry),
                        reinterpret_cast<void*>(image_set_property), reinterpret_cast<void*>(image_query_property),
                        reinterpret_cast<void*>(image_update)};
    memcpy(table->entries, entries, sizeof entries);
    return 0;
}
