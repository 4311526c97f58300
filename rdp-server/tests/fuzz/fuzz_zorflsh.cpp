// Fuzzes the ZORFLSH channel: an active client's channel is joined and opened with a
// video channel behind it, and each record is one client message (selector bit 0
// clear) or, with bit 0 set, a stream of the size the record's first four bytes give
// (started with bit 1, fed a frame with bit 2, ended with bit 3).
#include "fuzz_records.h"
#include "fuzz_server.h"
#include "shadowbuffer.h"
#include "videohandler.h"
#include "zorflsh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size);
    if (records.empty()) return 0;
    static const std::vector<Bytes> activate = activationJoining("ZORFLSH");
    FuzzClient client(fuzzServer());
    ClientSession& s = *client;
    if (s.Feed(activate) != 0) return 0;
    VideoHandler* handler = nullptr;
    if (videoHandlerCreate(&s.attachedServer, s.attachedServer.Clients(), &handler) < 0) return 0;
    s.attachedServer.Shadow().SetVideoHandler(handler);
    CRDPChannelZorFlsh& channel = s.client.Protocol().Zorflsh();
    static_cast<CRDPChannel&>(channel).Setup(0, 1004);  // as if the host allowed it
    channel.Start();
    VideoChannelZorFlsh video(&s.client);
    video.Init();
    channel.SetCallback(VideoChannelZorFlsh::ChannelEvent, &video);
    channel.Open();
    const uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    uint64_t now = 1;
    for (auto& r : records) {
        if (!(r.selector & 1)) {
            channel.ProcessChannel(r.data.data(), uint32_t(r.data.size()));
            continue;
        }
        VideoStreamInfo info{};
        info.id = 1 + (r.selector >> 4);
        uint16_t w = r.data.size() >= 2 ? uint16_t(r.data[0] | r.data[1] << 8) : 64;
        uint16_t h = r.data.size() >= 4 ? uint16_t(r.data[2] | r.data[3] << 8) : 64;
        info.rect = {0, 0, w, h};
        info.scaledWidth = w, info.scaledHeight = h;
        if (r.selector & 2) video.VideoStreamStart(info);
        if (r.selector & 4) {
            auto* frame = static_cast<VideoFrame*>(CrtMemAllocZTag(sizeof(VideoFrame), CRT_MEM_TAG));
            new (&frame->refs) std::atomic<int32_t>(1);
            frame->jpeg = static_cast<uint8_t*>(CrtMemDupTag(kJpeg, sizeof kJpeg, CRT_MEM_TAG));
            frame->size = sizeof kJpeg;
            frame->capture = frame->start = now, frame->end = now + 5;
            VideoFrameList frames;
            frames.Append(frame);
            video.VideoStreamSendFrame(handler, info, frames, now += 3);
        }
        if (r.selector & 8) video.VideoStreamEnd(info);
    }
    videoHandlerDestroy(handler);
    return 0;
}
