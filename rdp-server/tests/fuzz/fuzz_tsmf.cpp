// Fuzzes the client's answers to the TSMF video channel: a presentation of one stream
// is set up on an active client, every channel the multiplexer asks for is accepted,
// and each record is one message on the dynamic channel its selector names (low three
// bits). Selector bit 3 hands the stream a frame, bit 4 ends the stream and starts it
// again. The output that the messages cause is carried out as CRDP-OUT would.
#include "drdynvc.h"
#include "fuzz_records.h"
#include "fuzz_server.h"
#include "videotsmf.h"

namespace {

const uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};

// Accepts every create request that is waiting.
void accept_all(ClientSession& s) {
    for (uint8_t id = 1; id <= 8; id++) {
        const uint8_t response[6] = {0x10, id, 0, 0, 0, 0};
        s.client.Protocol().Dvc().ProcessChannel(response, sizeof response);
    }
    s.RunOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size);
    if (records.empty()) return 0;
    static const std::vector<Bytes> activate = activationJoining("DRDYNVC");
    FuzzClient client(fuzzServer());
    ClientSession& s = *client;
    if (s.Feed(activate) != 0) return 0;
    s.DvcReady();
    CRDPChannelDVC& dvc = s.client.Protocol().Dvc();
    VideoChannelTSMF tsmf(&s.client);
    VideoStreamInfo info{};
    info.id = 1;
    info.rect = {0, 0, 64, 64};
    info.scaledWidth = info.scaledHeight = 64;
    CrtUuidCreate(&info.uuid);
    tsmf.VideoStreamStart(info);
    s.RunOutput();
    accept_all(s);
    auto* frame = static_cast<VideoFrame*>(CrtMemAllocZTag(sizeof(VideoFrame), CRT_MEM_TAG));
    new (&frame->refs) std::atomic<int32_t>(1);
    frame->jpeg = static_cast<uint8_t*>(CrtMemDupTag(kJpeg, sizeof kJpeg, CRT_MEM_TAG));
    frame->size = sizeof kJpeg;
    uint64_t now = 1;
    for (auto& r : records) {
        Bytes pdu = pkt::cat({{0x30, uint8_t(1 + (r.selector & 7))}, r.data});
        dvc.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
        s.RunOutput();
        if (r.selector & 8) {
            VideoFrameList frames;
            frame->capture = frame->start = now, frame->end = now + 10, now += 10;
            frames.Append(videoFrameRetain(frame));
            tsmf.VideoStreamSendFrame(nullptr, info, frames, now);
        }
        if (r.selector & 16) {
            tsmf.VideoStreamEnd(info);
            tsmf.VideoStreamStart(info);
        }
        s.RunOutput();
        accept_all(s);
    }
    tsmf.VideoStreamEnd(info);
    videoFrameRelease(frame);
    s.RunOutput();
    return 0;
}
