// Fuzzes the client's PDUs on "RDPDR": an active client that joined the channel; each
// record is one reassembled PDU, with bit 0 of the selector under the core component
// (the record then starts at the packet id), bit 1 first sends a device control request
// for the device the record's first byte names (so completions find pending requests),
// and the output the server posts is carried out as CRDP-OUT would.
#include "fuzz_records.h"
#include "fuzz_server.h"
#include "rdpdr.h"

namespace {

// Takes the smart-card side's reference to each completed request.
struct ReleasingSink : RdpdrSmartCardSink {
    void ClientEnable(uint32_t, uint32_t) override {}
    void RemoveDevice(uint32_t, uint32_t) override {}
    void IoCompletion(uint32_t, uint32_t, uint32_t, RdpdrIoItem* item) override { rdpdrItemRelease(item); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    auto records = fuzzRecords(input, size);
    if (records.empty()) return 0;
    ReleasingSink sink;  // outlives the session, whose end fails what is pending
    static const std::vector<Bytes> activate = activationJoining("RDPDR");
    FuzzClient client(fuzzServer());
    ClientSession& s = *client;
    if (s.Feed(activate) != 0) return 0;
    CRDPChannelRDPDR& rdpdr = s.client.Protocol().Rdpdr();
    rdpdr.SetSmartCardSink(&sink);
    for (auto& r : records) {
        if (r.selector & 2) {
            auto* item = new RdpdrIoItem;
            item->deviceId = r.data.empty() ? 0 : r.data[0];
            item->outputBufferLength = 64;
            uint8_t event[kRdpdrIoItemEvent];
            rdpdrIoItemEvent(item, event);
            s.attachedServer.PostOutputAndWake(CRDP_OUT_RDPDR_IO, s.client.Id(), event, sizeof event);
        }
        Bytes pdu = r.selector & 1 ? pkt::cat({{0x72, 0x44}, r.data}) : r.data;
        rdpdr.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
        s.RunOutput();
    }
    return 0;
}
