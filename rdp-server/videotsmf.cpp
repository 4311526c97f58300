/*
 * Turns each video stream of the handler into a reference-counted presentation and drives it
 * through a negotiation with the client. VideoStreamStart registers the control channel; the
 * client's answers then walk through process, which registers the stream channel after the format
 * check and marks the presentation ready after the topology reply. From there
 * VideoStreamSendFrame, or the audio clock in sync mode, starts playback and samples go out on the
 * stream channel, with nearly all other requests on the control channel. VideoStreamEnd hides the
 * presentation from Find at once, but the object lives until both channels have closed.
 */
#include "videotsmf.h"

#include "crdpclient.h"
#include "crdpdmap.h"
#include "desktop.h"
#include "log.h"
#include "output.h"
#include "shadowbuffer.h"
#include "vhstat.h"
#include "wire.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

// A presentation moves forward through these. The first two steps use compare-exchange, so a late
// client answer cannot bring a presentation in kEnding back to life.
enum : uint32_t { kNegotiating = 0, kTopologyReady = 1, kStarting = 2, kPlaying = 3, kEnding = 4 };
// Zero means no channel and no registration reference. kRegistered covers the time until the
// channel opens; any nonzero value blocks a second registration and keeps an ended presentation
// linked.
enum : uint8_t { kOpen = 1, kRegistered = 2 };

// The stream id used in messages to the client. It is unrelated to TSMFPresentation::streamId,
// which holds the handler's id.
constexpr uint32_t kStreamId = 0xDA110000;
constexpr uint32_t kInterfaceServer = 0x40000000, kInterfaceNotify = 1, kInterfaceCaps = 2;
// Drops the top two bits of the interface id, so 0x40000000 becomes 0. That is why process handles
// the answers to kInterfaceServer requests under case 0.
constexpr uint32_t kInterfaceMask = 0x3FFFFFFF;

// The numbers are unique only within an interface and direction: 0x100 is kRimExchangeCaps on
// kInterfaceCaps but kExchangeCaps on the server interface, and 0x101 is kSetChannelParams going
// out but kClientEvent coming in.
enum : uint32_t {
    kRimRelease = 0x001,
    kRimExchangeCaps = 0x100,
    kExchangeCaps = 0x100,
    kSetChannelParams = 0x101,
    kAddStream = 0x102,
    kOnSample = 0x103,
    kSetVideoWindow = 0x104,
    kOnNewPresentation = 0x105,
    kShutdown = 0x106,
    kSetTopology = 0x107,
    kCheckFormat = 0x108,
    kPlaybackStarted = 0x109,
    kEndOfStream = 0x111,
    kNotifyPreroll = 0x113,
    kUpdateGeometry = 0x114,
    kClientEvent = 0x101,
};
constexpr uint32_t kEventEndOfStream = 100;

enum : uint32_t { kSampleFirst = 0x103, kSampleNext = 0x101, kSampleUntimed = 0x183 };
// In units of 100 ns: 10,000,000 / 30 = 333,333, one frame at 30 per second.
constexpr uint64_t kUntimedThrottle = 333333;
// Must equal what write_media_type writes: 64 bytes up to and including the format length, then
// the 88-byte format block, 152 in all.
constexpr uint32_t kMediaTypeSize = 152;

// Window ids the client sees: two per presentation, unique in the process.
std::atomic<uint64_t> g_lastWindowId{0};

// GUIDs in their wire layout: the first three fields little-endian, the rest as written.
const uint8_t kMediaTypeVideo[16] = {0x76, 0x69, 0x64, 0x73, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t kSubtypeMjpg[16] = {0x4D, 0x4A, 0x50, 0x47, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t kFormatVideoInfo[16] = {0x80, 0x9F, 0x58, 0x05, 0x56, 0xC3, 0xCE, 0x11,
                                      0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A};

// The context handed to on_dvc for one channel. It is embedded in the presentation, so a
// registration has to hold a reference for as long as events may arrive.
struct ChannelCtx {
    TSMFPresentation* p;
    uint32_t streamId;
    uint8_t dvcId;
    std::atomic<uint8_t> flags;
};

}  // namespace

struct TSMFPresentation {
    // The initial reference belongs to the list. Each registered channel holds another, and Find
    // and OnAudioSend take short-lived ones.
    std::atomic<int32_t> refs{1};
    TSMFPresentation* prev = nullptr;
    TSMFPresentation* next = nullptr;
    // Tells Unlink whether the list's reference is still to be dropped, which makes a second
    // Unlink harmless.
    bool linked = false;
    VideoChannelTSMF* owner = nullptr;
    std::atomic<uint32_t> state{kNegotiating};
    // Set to 0 when the stream ends, so Find misses the presentation while its channels are still
    // closing.
    std::atomic<uint32_t> streamId{0};
    uint32_t screen = 0;
    CRTUUID id{};
    CRDPRect rect{}, clientRect{};
    uint32_t scaledWidth = 0, scaledHeight = 0;
    uint64_t windowId = 0, hwndParent = 0;
    bool direct = false;
    VideoImageNotify notify{};
    uint64_t msb = 0;
    bool baseSet = false;
    // base is the stream time that the client sees as zero, in 100 ns units like the frame times.
    // threshold is in nanoseconds, like the audio times.
    uint64_t base = 0, firstCapture = 0, threshold = 0;
    // Nanoseconds of audio counted since base; at a resync, base is recomputed as (end -
    // audioOffset) / 100.
    int64_t audioOffset = 0;
    uint64_t resyncNs = 0;
    uint64_t lastStart = 0;  // sync mode: StartTime of the last sample sent or passed over
    // Set when playback starts from the audio clock, where no region is at hand; the next frame
    // call in sync mode sends the geometry.
    bool geometryPending = false;
    bool sampled = false;
    ChannelCtx control{}, stream{};
};

namespace {

TSMFPresentation* retain(TSMFPresentation* p) {
    p->refs.fetch_add(1);
    return p;
}

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
void release(TSMFPresentation* p) {
    if (p && p->refs.fetch_sub(1) == 1) delete p;
}

CRDPDesktop* server_of(TSMFPresentation* p) { return p->owner->Client()->Server(); }

// A message: the header (InterfaceId, MessageId = FunctionId) and a body written after it.
struct Message {
    // The largest message built here is the kAddStream one: 12 + 16 + 4 + 4 + 152 = 188 bytes.
    // Geometry has a variable length and gets its own buffer.
    uint8_t buffer[256];
    CRDPWriter w{buffer};
    Message(uint32_t iface, uint32_t function) { w.U32(iface).U32(function).U32(function); }
    Message& Id(const TSMFPresentation* p) {
        w.Bytes(p->id.au8, 16);
        return *this;
    }
    Message& U32(uint32_t v) {
        w.U32(v);
        return *this;
    }
    Message& U64(uint64_t v) {
        w.U32(uint32_t(v)).U32(uint32_t(v >> 32));
        return *this;
    }
};

void send_now(CRDPClient* client, uint8_t id, const uint8_t* data, uint32_t cb) {
    crdpLogDetail("TSMF: send 0x%02X %d\n%.*Rhxd", id, int(cb), int(cb), data);
    client->Protocol().Dvc().SendData(id, data, cb);
}

// The queued calls that carry a message or a close from CRDP-IN to CRDP-OUT: the
// function, then the channel id (and the message's length and bytes).
void queued_send(CRDPClient* client, const void* data) {
    // The reader covers just the id and length, 5 bytes, so after both reads its cursor stands at
    // the message. The length is the one send stored.
    CRDPReader head(static_cast<const uint8_t*>(data) + sizeof(PFNCRDPOUTPUTCALL), 5);
    uint8_t id;
    uint32_t cb;
    if (head.U8(&id) && head.U32(&cb)) send_now(client, id, head.Cursor(), cb);
}

void queued_close(CRDPClient* client, const void* data) {
    client->Protocol().Dvc().CloseChannel(static_cast<const uint8_t*>(data)[sizeof(PFNCRDPOUTPUTCALL)]);
}

void send(TSMFPresentation* p, const ChannelCtx& ctx, const uint8_t* data, uint32_t cb) {
    // A message for a channel that has not opened yet, or has closed, is dropped rather than kept
    // for later.
    if (!(ctx.flags.load() & kOpen)) return;
    CRDPClient* client = p->owner->Client();
    if (server_of(p)->IsOutputThread()) {
        send_now(client, ctx.dvcId, data, cb);
        return;
    }
    // Function pointer, 1 byte of channel id, 4 bytes of length, then the message. With 8-byte
    // pointers a 12-byte message takes 8 + 5 + 12 = 25 bytes.
    size_t total = sizeof(PFNCRDPOUTPUTCALL) + 5 + cb;
    auto* item = static_cast<uint8_t*>(CrtMemAllocTag(total, CRT_MEM_TAG));
    if (!item) return;  // a lost message is dropped
    PFNCRDPOUTPUTCALL fn = queued_send;
    memcpy(item, &fn, sizeof fn);
    item[sizeof fn] = ctx.dvcId;
    crdpPutU32(item + sizeof fn + 1, cb);
    memcpy(item + sizeof fn + 5, data, cb);
    // The item is freed right after this call, so the code relies on the queue holding its own
    // copy; close_channel does the same with a stack array.
    server_of(p)->PostOutputAndWake(CRDP_OUT_CALL, client->Id(), item, uint32_t(total));
    CrtMemFree(item);
}

void send(TSMFPresentation* p, const ChannelCtx& ctx, const Message& m) {
    if (m.w.Ok()) send(p, ctx, m.w.Data(), uint32_t(m.w.Length()));
}

// Queues the close even on the output thread. The flags stay set here: the CRDP_DVC_CLOSED event
// clears them and drops the registration's reference.
void close_channel(TSMFPresentation* p, const ChannelCtx& ctx) {
    if (!(ctx.flags.load() & kOpen)) return;
    uint8_t item[sizeof(PFNCRDPOUTPUTCALL) + 1];
    PFNCRDPOUTPUTCALL fn = queued_close;
    memcpy(item, &fn, sizeof fn);
    item[sizeof fn] = ctx.dvcId;
    server_of(p)->PostOutputAndWake(CRDP_OUT_CALL, p->owner->Client()->Id(), item, sizeof item);
}

// A failed response closes whatever is open, the stream channel first.
void close_all(TSMFPresentation* p) {
    close_channel(p, p->stream);
    close_channel(p, p->control);
}

// Needs scaledWidth and scaledHeight to be set. The length 88 is 32 + 8 + 8 bytes of video header
// and a 40-byte bitmap header; a changed field must be matched there and in kMediaTypeSize.
void write_media_type(CRDPWriter& w, const TSMFPresentation* p) {
    w.Bytes(kMediaTypeVideo, 16).Bytes(kSubtypeMjpg, 16).U32(0).U32(0).U32(1).Bytes(kFormatVideoInfo, 16).U32(88);
    w.Zero(32).U32(0).U32(0).U32(uint32_t(kUntimedThrottle)).U32(0);  // rcSource, rcTarget, rates, AvgTimePerFrame
    w.U32(40).U32(p->scaledWidth).U32(p->scaledHeight).U16(1).U16(24).U32(0x47504A4D);
    // Image size at 24 bits per pixel: 640 x 480 x 3 = 921,600 bytes.
    w.U32(p->scaledWidth * p->scaledHeight * 3).Zero(16);
}

void send_shutdown(TSMFPresentation* p) { send(p, p->control, Message(kInterfaceServer, kShutdown).Id(p)); }

void send_geometry(TSMFPresentation* p, uint32_t count, const VideoRegionRect* rects) {
    VideoRegionRect whole{0, 0, p->clientRect.width - 1, p->clientRect.height - 1};
    // An empty region means the whole client rectangle is visible, so at least one rectangle is
    // sent.
    if (!count || !rects) count = 1, rects = &whole;
    // The fixed part is 12 + 16 + 4 + 48 + 4 = 84 bytes, where 48 is the geometry block announced
    // below. Two rectangles give 84 + 32 = 116.
    size_t cb = 84 + size_t(16) * count;
    auto* buffer = static_cast<uint8_t*>(CrtMemAllocTag(cb, CRT_MEM_TAG));
    if (!buffer) return;
    CRDPWriter w(buffer, cb);
    w.U32(kInterfaceServer).U32(kUpdateGeometry).U32(kUpdateGeometry).Bytes(p->id.au8, 16).U32(48);
    const CRDPRect& c = p->clientRect;
    w.U32(uint32_t(p->windowId)).U32(uint32_t(p->windowId >> 32)).U32(0x1001);
    w.U32(uint32_t(c.width)).U32(uint32_t(c.height)).U32(uint32_t(c.x)).U32(uint32_t(c.y)).Zero(8);
    w.U32(uint32_t(c.x)).U32(uint32_t(c.y)).U32(0).U32(16 * count);
    for (uint32_t i = 0; i < count; i++)
        w.U32(uint32_t(rects[i].top))
            .U32(uint32_t(rects[i].left))
            .U32(uint32_t(rects[i].bottom))
            .U32(uint32_t(rects[i].right));
    if (w.Full()) send(p, p->control, buffer, uint32_t(cb));
    CrtMemFree(buffer);
}

// Calls the channel layer directly instead of queueing, so it must run on the output thread.
void send_sample(TSMFPresentation* p, const VideoFrame* f, uint64_t start, uint64_t end, uint64_t throttle,
                 uint32_t extensions) {
    if (!(p->stream.flags.load() & kOpen)) return;
    uint8_t head[72];
    CRDPWriter w(head);
    // The length counts what follows it: 36 more header bytes and the JPEG. A 1000-byte frame is
    // announced as 1036, after the first 36 bytes of the 72-byte header.
    w.U32(kInterfaceServer).U32(kOnSample).U32(kOnSample).Bytes(p->id.au8, 16).U32(kStreamId).U32(f->size + 36);
    w.U32(uint32_t(start)).U32(uint32_t(start >> 32)).U32(uint32_t(end)).U32(uint32_t(end >> 32));
    w.U32(uint32_t(throttle)).U32(uint32_t(throttle >> 32)).U32(0).U32(extensions).U32(f->size);
    // Header and JPEG go out as two buffers of one message, which spares copying the frame
    // together with its header here.
    const CRDPBUFFER buffers[2] = {{head, sizeof head}, {f->jpeg, f->size}};
    if (w.Full()) p->owner->Client()->Protocol().Dvc().SendDataBuffers(p->stream.dvcId, buffers, 2);
    // Reached only with an open stream channel, so a frame dropped earlier does not use up the
    // kSampleFirst mark.
    p->sampled = true;
}

// For direct mode: both timestamps are 0, so the sample is not tied to base.
void send_untimed(TSMFPresentation* p, const VideoFrame* f) {
    send_sample(p, f, 0, 0, kUntimedThrottle, kSampleUntimed);
}

// Called by whoever wins the change from kTopologyReady to kStarting, hence once per presentation.
void notify_image(TSMFPresentation* p, uint32_t streamId) {
    if (!p->notify.fn) return;
    uint8_t data[4];
    crdpPutU32(data, streamId);
    p->notify.fn(p->notify.ctx, streamId, 1, data, sizeof data);
}

// Without a desktop map the server rectangle is used unchanged. Has to run again whenever rect
// changes, since send_geometry reads only clientRect.
void map_to_client(TSMFPresentation* p) {
    p->clientRect = p->rect;
    if (CRDPClientDesktopMap* map = p->owner->Client()->Protocol().DesktopMap())
        map->ScreenToClientRect(p->screen, p->rect, &p->clientRect);
}

// Declared ahead because of a cycle: process registers the stream channel, register_channel names
// on_dvc, and on_dvc calls process.
int register_channel(TSMFPresentation* p, ChannelCtx* ctx);

// The answer to one message of the client; negative closes the presentation's channels.
int process(TSMFPresentation* p, ChannelCtx* ctx, const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint32_t iface = 0, messageId = 0;
    // A message too short for its header is ignored and leaves the channels open.
    if (!in.U32(&iface) || !in.U32(&messageId)) return 0;
    bool onStream = ctx == &p->stream;
    switch (iface & kInterfaceMask) {
    // Each channel makes this exchange for itself. Only value 1 with result 0 is accepted; a
    // truncated answer is refused too, but without a log line.
    case kInterfaceCaps: {
        if (messageId != kRimExchangeCaps) return 0;
        uint32_t value = 0, result = 0;
        bool complete = in.U32(&value) && in.U32(&result);
        bool accepted = complete && value == 1 && result == 0;
        if (complete && !accepted) CRDP_LOG_LIMITED(16, "TSMF: not enabled. RIM caps %x, result %x\n", value, result);
        send(p, *ctx, Message(kInterfaceCaps, kRimRelease));
        if (!accepted) {
            if (onStream) send_shutdown(p);
            return CRT_E_NOT_SUPPORTED;
        }
        // The control channel's id is 0, the stream channel's is kStreamId; the client can tell
        // the two apart by it.
        send(p, *ctx, Message(kInterfaceServer, kSetChannelParams).Id(p).U32(ctx->streamId));
        // Two capabilities: the protocol version 2 and the platform cookie 2.
        send(p, *ctx, Message(kInterfaceServer, kExchangeCaps).U32(2).U32(1).U32(4).U32(2).U32(2).U32(4).U32(2));
        return 0;
    }
    case kInterfaceNotify: {
        uint32_t function = 0, streamId = 0, event = 0;
        // The 24 bytes are the two header words and four more, of which three are read. The
        // end-of-stream event only asks for a shutdown; the channels close on the client's answer
        // to that.
        if (cb >= 24 && in.U32(&function) && function == kClientEvent && in.U32(&streamId) && in.U32(&event) &&
            event == kEventEndOfStream)
            send_shutdown(p);
        return 0;
    }
    case 0: break;
    default: return 0;
    }
    // Message writes the function number as the message id as well, so an answer that echoes the
    // id shows which request it belongs to.
    switch (messageId) {
    case kExchangeCaps: {
        uint32_t count = 0, result = 0;
        int rc = in.U32(&count) ? 0 : CRDP_E_MALFORMED;
        // count comes from the client, but a too large value ends the loop at the first read
        // beyond the data.
        for (uint32_t i = 0; rc == 0 && i < count; i++) {
            uint32_t type, length;
            if (!in.U32(&type) || !in.U32(&length) || !in.Skip(length)) rc = CRDP_E_MALFORMED;
        }
        if (rc == 0 && !in.U32(&result)) rc = CRDP_E_MALFORMED;
        // A refusal on the control channel closes the channels directly. One on the stream channel
        // asks for a shutdown over the control channel, which is already working.
        if (rc < 0 || result != 0) {
            CRDP_LOG_LIMITED(16, "TSMF: %Rrc, result 0x%08X\n", rc, result);
            if (!onStream) return CRT_E_NOT_SUPPORTED;
            send_shutdown(p);
            return 0;
        }
        // The control channel announces the presentation and asks about the format. The stream
        // channel opens only after that succeeded, so its turn adds the stream and requests the
        // topology, both over the control channel.
        if (!onStream) {
            send(p, p->control, Message(kInterfaceServer, kOnNewPresentation).Id(p).U32(2));
            Message check(kInterfaceServer, kCheckFormat);
            check.w.U32(2).U32(1).U32(kMediaTypeSize);
            write_media_type(check.w, p);
            send(p, p->control, check);
        } else {
            Message add(kInterfaceServer, kAddStream);
            add.Id(p).w.U32(kStreamId).U32(kMediaTypeSize);
            write_media_type(add.w, p);
            send(p, p->control, add);
            send(p, p->control, Message(kInterfaceServer, kSetTopology).Id(p));
        }
        return 0;
    }
    case kCheckFormat: {
        uint32_t supported = 0, cookie = 0, result = 0;
        int rc = in.U32(&supported) && in.U32(&cookie) && in.U32(&result) ? 0 : CRDP_E_MALFORMED;
        if (rc == 0 && supported && result == 0) {
            if (register_channel(p, &p->stream) < 0) send_shutdown(p);
            return 0;
        }
        CRDP_LOG_LIMITED(16, "TSMF: format support %Rrc result 0x%08X FormatSupported %d (%dx%d)\n", rc, result,
                         int(supported), int(p->scaledWidth), int(p->scaledHeight));
        send_shutdown(p);
        return 0;
    }
    case kSetTopology: {
        uint32_t ready = 0, result = 0;
        int rc = in.U32(&ready) && in.U32(&result) ? 0 : CRDP_E_MALFORMED;
        if (rc == 0 && ready && result == 0) {
            uint32_t expected = kNegotiating;
            // Fails when the stream has ended meanwhile or the topology was already confirmed;
            // either way the client is told to shut down.
            if (!p->state.compare_exchange_strong(expected, kTopologyReady)) send_shutdown(p);
            return 0;
        }
        CRDP_LOG_LIMITED(16, "TSMF: topology setup %Rrc result 0x%08X ready %d\n", rc, result, int(ready));
        send_shutdown(p);
        return 0;
    }
    // The client's answer to send_shutdown. The negative result is the normal way to have on_dvc
    // close both channels.
    case kShutdown: return CRT_E_NOT_SUPPORTED;
    default: return 0;
    }
}

// The dynamic channel events of both channels of a presentation (CRDP-IN).
int on_dvc(void* context, uint32_t event, const uint8_t* data, uint32_t cb) {
    auto* ctx = static_cast<ChannelCtx*>(context);
    TSMFPresentation* p = ctx->p;
    switch (event) {
    case CRDP_DVC_OPENED:
        // Replaces kRegistered, and from here on send lets messages through.
        ctx->flags.store(kOpen);
        // The stream ended while the channel was still opening, when close_channel and send had
        // nothing open to act on, so the close is made up for here.
        if (p->state.load() == kEnding) {
            close_channel(p, *ctx);
            return 0;
        }
        send(p, *ctx, Message(kInterfaceCaps, kRimExchangeCaps).U32(1));
        return 0;
    case CRDP_DVC_MESSAGE: {
        crdpLogDetail("TSMF: recv 0x%02X %d:\n%.*Rhxd", ctx->dvcId, int(cb), int(cb), data);
        int rc = process(p, ctx, data, cb);
        if (rc < 0) close_all(p);
        return 0;
    }
    case CRDP_DVC_CLOSED:
    case CRDP_DVC_REFUSED: {
        // Cleared before the state is read, while VideoStreamEnd sets kEnding before it reads the
        // flags. Whatever the interleaving, at least one side sees both, and Unlink tolerates both
        // calling it.
        ctx->flags.store(0);
        bool idle = !p->control.flags.load() && !p->stream.flags.load();
        // An ended presentation goes once both channels are gone; one that failed stays
        // (without channels) until its stream ends, so that it is not negotiated anew
        // on every output step.
        if (idle && p->state.load() == kEnding) p->owner->Unlink(p);
        // May delete the presentation and ctx with it, so neither may be touched afterwards.
        release(p);  // the registration's reference
        return 0;
    }
    default: return 0;
    }
}

int register_channel(TSMFPresentation* p, ChannelCtx* ctx) {
    // Once per channel: a client that answers the format check twice gets no second
    // stream channel, whose registration would take the first one's place and reference.
    if (ctx->flags.load()) return 0;
    // Reference and flag are set before the registration, so an event that arrives before
    // RegisterChannel returns finds both in place. On failure both are undone.
    retain(p);
    ctx->flags.store(kRegistered);
    int rc = p->owner->Client()->Protocol().Dvc().RegisterChannel("TSMF", on_dvc, ctx, &ctx->dvcId);
    if (rc < 0) {
        ctx->flags.store(0);
        release(p);
    }
    return rc;
}

}  // namespace

VideoChannelTSMF::VideoChannelTSMF(CRDPClient* client) : VideoChannel(client) {}

VideoChannelTSMF::~VideoChannelTSMF() { Reset(); }

// Detaches the list under the lock and releases outside it. The channel layer must deliver no more
// events for these presentations, because the references that protect their contexts are dropped
// here.
void VideoChannelTSMF::Reset() {
    TSMFPresentation* list;
    {
        CRDPLockGuard guard(m_lock);
        list = m_list;
        m_list = nullptr;
    }
    // The dynamic channels are gone without telling their owners: their references go too.
    while (TSMFPresentation* p = list) {
        // Read before the releases, the last of which may delete p.
        list = p->next;
        p->linked = false;
        // exchange returns the old flags: nonzero means this channel still held its registration
        // reference, whether it was open or only registered.
        for (ChannelCtx* ctx : {&p->control, &p->stream})
            if (ctx->flags.exchange(0)) release(p);
        release(p);
    }
}

int VideoChannelTSMF::Init() {
    const uint8_t* product = m_client->Protocol().Data().ProductId();
    // Compares every other byte, as ASCII letters lie in little-endian UTF-16; the bytes between
    // are not checked.
    if (product[0] == 'P' && product[2] == 'E' && product[4] == 'L' && product[6] == 'X') {
        m_sync = true;
        crdpLog("Using PELXC sync mode.\n");
    }
    VideoHandler* handler = m_client->Server()->Shadow().GetVideoHandler();
    // A client without dynamic channels keeps the channel it has (ZORFLSH or none).
    if (!handler || !m_client->Protocol().Dvc().Started()) return 0;
    // Init may run again for the same client, but the handler is counted once.
    if (!m_usersCounted) {
        m_usersCounted = true;
        videoHandlerAddRef(handler);
    }
    SendToClient(0);
    SendToClient(1);
    return 0;
}

// Returns the presentation with a reference the caller must release. Id 0 is refused because ended
// presentations carry it.
TSMFPresentation* VideoChannelTSMF::Find(uint32_t streamId) {
    CRDPLockGuard guard(m_lock);
    if (!guard.Held() || !streamId) return nullptr;
    for (TSMFPresentation* p = m_list; p; p = p->next)
        if (p->streamId.load() == streamId) return retain(p);
    return nullptr;
}

void VideoChannelTSMF::Unlink(TSMFPresentation* p) {
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held() || !p->linked) return;
        (p->prev ? p->prev->next : m_list) = p->next;
        if (p->next) p->next->prev = p->prev;
        p->linked = false;
    }
    // Outside the lock, so a delete does not run under it. A caller that goes on using p needs a
    // reference of its own.
    release(p);
}

int VideoChannelTSMF::VideoStreamStart(const VideoStreamInfo& info) {
    // A stream that already has a presentation keeps it; only the reference taken by Find is given
    // back.
    if (TSMFPresentation* existing = Find(info.id)) {
        release(existing);
        return 28;
    }
    auto* p = new (std::nothrow) TSMFPresentation;
    if (!p) return CRT_E_NO_MEMORY;
    p->owner = this;
    p->streamId = info.id;
    p->screen = info.screen;
    p->id = info.uuid;
    p->rect = info.rect;
    p->scaledWidth = info.scaledWidth, p->scaledHeight = info.scaledHeight;
    p->direct = info.flags & VIDEO_STREAM_DIRECT;
    p->notify = info.notify;
    // fetch_add returns the old value: the first presentation gets ids = 2, so windowId 1 and
    // hwndParent 2, the next one 3 and 4.
    uint64_t ids = g_lastWindowId.fetch_add(2) + 2;
    p->windowId = ids - 1, p->hwndParent = ids;
    // Both contexts need their way back to p before a channel is registered, since on_dvc starts
    // from it.
    p->control.p = p->stream.p = p;
    p->stream.streamId = kStreamId;
    map_to_client(p);
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) {
            release(p);
            return CRT_E_NOT_SUPPORTED;
        }
        p->next = m_list;
        if (m_list) m_list->prev = p;
        m_list = p;
        p->linked = true;
    }
    // The presentation is linked by now, so on failure Unlink can drop the list's reference, which
    // is then the last one.
    int rc = register_channel(p, &p->control);
    if (rc < 0) Unlink(p);
    return rc;
}

// Playback starts: the area is kept from the bitmaps, and the client places the window.
// In sync mode an audio start defers the geometry to the next frames.
void VideoChannelTSMF::StartPlaying(TSMFPresentation* p, uint64_t base, const VideoStreamInfo* geometry) {
    // The handle is kept for VideoStreamEnd, which deletes it and sets it to 0.
    p->msb = m_client->Server()->Shadow().CreateMSB(p->screen, p->rect);
    p->base = base;
    p->state.store(kPlaying);
    send(p, p->control, Message(kInterfaceServer, kSetVideoWindow).Id(p).U64(p->windowId).U64(p->hwndParent));
    send(p, p->control, Message(kInterfaceServer, kPlaybackStarted).Id(p).U64(0).U32(0));
    if (geometry)
        send_geometry(p, geometry->regionCount, geometry->region);
    else
        p->geometryPending = true;
}

void VideoChannelTSMF::VideoStreamSendFrame(VideoHandler*, const VideoStreamInfo& info, VideoFrameList& frames,
                                            uint64_t now) {
    TSMFPresentation* p = Find(info.id);
    if (!p) return;
    uint32_t expected = kTopologyReady;
    if (p->state.compare_exchange_strong(expected, kStarting)) {
        notify_image(p, info.id);
        // In direct mode a still picture may bring no new frame, so the stream's current one is
        // fetched to start with.
        if (p->direct && !frames.count) videoFrameAddRef(info, &frames);
    }
    uint32_t state = p->state.load();
    if (!frames.count || (state != kStarting && state != kPlaying)) {
        release(p);
        return;
    }
    bool first = false;
    // The first frame fixes the zero point, so its own sample starts at 0 unless the audio clock
    // moves base later.
    if (!p->baseSet) {
        p->baseSet = first = true;
        p->base = frames.frames[0]->start;
        p->firstCapture = frames.frames[0]->capture;
        // Converts 100 ns units to nanoseconds. OnAudioSend also takes a nonzero threshold as the
        // sign that a frame has been seen.
        if (m_sync) p->threshold = p->firstCapture * 100;
    }
    if (state == kStarting) {
        // Timed streams start when now reaches base. Until then the client gets one preroll
        // notice, and the frames below are already sent ahead of their time.
        if (p->direct || now >= p->base)
            StartPlaying(p, p->direct ? now : p->base, &info);
        else if (first)
            send(p, p->stream, Message(kInterfaceServer, kNotifyPreroll).Id(p).U32(kStreamId));
    }
    // Reads the state afresh because the local copy may still say kStarting after StartPlaying.
    if (m_sync && p->geometryPending && p->state.load() == kPlaying) {
        p->geometryPending = false;
        send_geometry(p, info.regionCount, info.region);
    }
    VHStat* stat = crdpLogEnabled(CRDP_LOG_STAT) ? m_client->Server()->Stat() : nullptr;
    for (uint32_t i = 0; i < frames.count; i++) {
        const VideoFrame* f = frames.frames[i];
        if (stat) stat->FrameSend(info.stat, f->start, f->capture);
        bool sent = false;
        if (p->direct) {
            // Untimed frames replace each other, so only the newest of the batch is sent.
            if (i + 1 == frames.count) send_untimed(p, f), sent = true;
        } else if (f->start >= p->base) {
            // With base 1,000,000, a frame from 1,333,333 to 1,666,666 becomes 333,333 to 666,666
            // with a throttle of 333,333. Frames before base are skipped, which also keeps the
            // unsigned subtraction from wrapping.
            uint64_t start = f->start - p->base, end = f->end - p->base;
            // A resync can move base forward, so start can fall back. After a sample at 900,000, a
            // step of 400,000 turns a start of 1,233,333 into 833,333, and that frame is passed
            // over to keep the times rising.
            if (m_sync && p->lastStart && start <= p->lastStart) {
                crdpLogStat("VHSTAT: video: SST: %lld %lld %lld\n", (long long)p->lastStart, (long long)start,
                            (long long)(p->lastStart - start));
            } else {
                send_sample(p, f, start, end, end - start, p->sampled ? kSampleNext : kSampleFirst);
                p->lastStart = start;
                sent = true;
            }
        }
        if (stat) stat->FrameSent(info.stat, sent);
    }
    release(p);
}

void VideoChannelTSMF::VideoStreamRegion(const VideoStreamInfo& info, uint32_t count, const VideoRegionRect* rects,
                                         const VideoRegionRect* newRect) {
    TSMFPresentation* p = Find(info.id);
    if (!p) return;
    if (newRect) {
        // right and bottom are exclusive here: left 100 and right 740 give a width of 640.
        p->rect = {newRect->left, newRect->top, newRect->right - newRect->left, newRect->bottom - newRect->top};
        videoHandlerScaledSize(info.handler, &p->scaledWidth, &p->scaledHeight, p->rect, info.flags);
        map_to_client(p);
    }
    // Before playback only the stored rectangles change; the geometry goes out once playback
    // starts.
    if (p->state.load() == kPlaying) {
        send_geometry(p, count, rects);
        // Direct mode has no later timed samples to rely on, so the current frame is sent again
        // for the changed area.
        if (p->direct) {
            VideoFrameList latest;
            videoFrameAddRef(info, &latest);
            if (latest.count) send_untimed(p, latest.frames[0]);
        }
    }
    release(p);
}

int VideoChannelTSMF::VideoStreamEnd(const VideoStreamInfo& info) {
    TSMFPresentation* p = Find(info.id);
    if (!p) return 0;
    p->streamId.store(0);
    // exchange yields the state that was left, and that decides how the client is told.
    uint32_t previous = p->state.exchange(kEnding);
    if (p->msb) m_client->Server()->Shadow().DeleteMSB(p->screen, std::exchange(p->msb, 0));
    if (previous == kPlaying) send(p, p->stream, Message(kInterfaceServer, kEndOfStream).Id(p).U32(kStreamId));
    // During negotiation the channels are closed without waiting. Later a shutdown is requested,
    // and the client's answer closes them through process.
    if (previous == kNegotiating)
        close_all(p);
    else
        send_shutdown(p);
    // Without a channel that is open or may still open, nothing will close: it goes now.
    if (!p->control.flags.load() && !p->stream.flags.load()) Unlink(p);
    release(p);
    return 0;
}

// Sync mode: the audio clock starts playback and paces it (CRDP-OUT).
void VideoChannelTSMF::OnAudioSend(uint64_t, uint64_t end, uint64_t duration) {
    if (!m_sync) return;
    // Presentations are copied with a reference each, so the lock is not held while messages are
    // sent. Those beyond 64 are not paced by this call.
    TSMFPresentation* copy[64];
    uint32_t count = 0;
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) return;
        for (TSMFPresentation* p = m_list; p && count < 64; p = p->next) copy[count++] = retain(p);
    }
    uint64_t nowNs = CrtTimeNanoTS();
    bool restart = m_audioRestart.load();
    for (uint32_t i = 0; i < count; i++) {
        TSMFPresentation* p = copy[i];
        uint32_t expected = kTopologyReady;
        if (p->state.compare_exchange_strong(expected, kStarting)) notify_image(p, p->streamId.load());
        uint32_t state = p->state.load();
        // For a first capture of 20,000,000 the threshold is 2,000,000,000 ns, so playback waits
        // until the audio sent reaches that point. Direct streams need only to have seen a frame.
        if (state == kStarting && p->threshold && (p->direct || end >= p->threshold)) {
            // end / 100 turns nanoseconds into stream units and makes the audio position the new
            // zero point, replacing the first frame's start.
            StartPlaying(p, end / 100, nullptr);
            p->resyncNs = nowNs;
        } else if (state == kPlaying && !p->direct) {
            char id[40];
            CrtUuidToStr(&p->id, id, sizeof id);
            if (restart) {
                // Measures how far the audio is past base: end 2,100,000,000 and base 20,000,000
                // give 100,000,000 ns.
                p->audioOffset = int64_t(end) - int64_t(100 * p->base);
                p->resyncNs = nowNs;
                crdpLogStat("VHSTAT: audio: OnAudioSend: restart audio [%s] %lld %lld\n", id, (long long)nowNs,
                            (long long)p->audioOffset);
            } else {
                p->audioOffset += int64_t(duration);
                if (nowNs - p->resyncNs > 2000000000) {
                    // At most every two seconds. If offset 100,000,000 grew by 2,000,000,000 of
                    // durations and end is 4,110,000,000, base becomes 20,100,000, 10 ms later
                    // than before. When end advances exactly by the durations, base stays put.
                    p->base = uint64_t(int64_t(end) - p->audioOffset) / 100;
                    p->resyncNs = nowNs;
                    crdpLogStat("VHSTAT: audio: OnAudioSend: time: [%s] %lld %lld %lld\n", id,
                                (long long)(nowNs / 1000000), (long long)(p->audioOffset / 1000000),
                                (long long)(p->base / 10000));
                }
            }
        }
        release(p);
    }
    m_audioRestart = false;
}

void VideoChannelTSMF::OnAudioClose() {
    crdpLogStat("VHSTAT: audio: OnAudioClose: %lld\n", (long long)CrtTimeNanoTS());
    // The next audio may begin at an unrelated position, so OnAudioSend measures the offset anew
    // instead of adding to the old one.
    m_audioRestart = true;
}
