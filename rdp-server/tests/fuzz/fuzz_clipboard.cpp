// Fuzzes the clipboard channel of an active client: each record is one reassembled
// cliprdr message. With bit 0 of the selector set the guest first announces all three
// formats and answers a waiting request with the record's bytes, so that the fuzzer
// also drives the PDUs the server sends. The output is carried out as CRDP-OUT would.
#include "clipboard.h"
#include "fuzz_records.h"
#include "fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size);
    if (records.empty()) return 0;
    static const std::vector<Bytes> activate = activationJoining("cliprdr");
    FuzzClient client(fuzzServer());
    ClientSession& s = *client;
    if (s.Feed(activate) != 0) return 0;
    CRDPChannelClipboard& clip = s.client.Protocol().Clipboard();
    for (auto& r : records) {
        if (r.selector & 1) {
            s.attachedServer.ClipboardHostRequest(CRDP_CLIP_ANNOUNCE, 7, nullptr, 0, nullptr);
            s.attachedServer.ClipboardHostRequest(CRDP_CLIP_ANSWER, CRDP_CLIP_TEXT, r.data.data(),
                                                  uint32_t(r.data.size()), nullptr);
        }
        if (r.selector & 2) {
            CRDPClipboardEvent request{CRDP_CLIP_REQUEST, r.selector & 4 ? CRDP_CLIP_HTML : CRDP_CLIP_TEXT, nullptr, 0,
                                       0};
            clip.OutputEvent(request);
        }
        clip.ProcessChannel(r.data.data(), uint32_t(r.data.size()));
        s.RunOutput();
    }
    return 0;
}
