// Fuzzes the client's messages on "RVIDEOIN": a host that took VIDEOIN (with callbacks
// that look at nothing) and an active client whose channel (id 2) is created; each
// record is one message on it as a Data PDU, or with bit 0 of the selector a raw
// multiplexer PDU; with bit 1 the host first attaches device 1 and queries it, so that
// replies find pending requests. Output is carried out as CRDP-OUT would.
#include "../protocol.h"
#include "crdpvideoin.h"
#include "drdynvc.h"
#include "fuzz_records.h"

namespace {

void notify(void*, uint32_t, const void*, uint32_t) {}
void reply(void*, int, void*, void*, const void*, uint32_t) {}
void data(void*, int, void*, const void*, uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    auto records = fuzzRecords(input, size);
    if (records.empty()) return 0;
    Session s;
    CRDEVideoInCallbacks callbacks{{1, 48}, notify, reply, reply, data};
    CRDEInterfaceTable table{{1, 48}, {}};
    if (s.server.GetInterface("VIDEOIN", &table.header, &callbacks.header, nullptr) != 0) return 0;
    if (s.Activate({}, pkt::cat({Session::defaultBlocks(), pkt::networkData({"DRDYNVC"})})) != 0) return 0;
    CRDPChannelDVC& dvc = s.client.Protocol().Dvc();
    const uint8_t ready[4] = {0x50, 0, 1, 0}, created[6] = {0x10, 2, 0, 0, 0, 0};
    dvc.ProcessChannel(ready, sizeof ready);
    s.RunOutput();
    dvc.ProcessChannel(created, sizeof created);
    s.RunOutput();
    const CRDEVideoInDevice device{1, 1};
    for (auto& r : records) {
        if (r.selector & 2) {
            s.server.VideoIn().DeviceAttach(&device, nullptr);
            s.server.VideoIn().Query(reinterpret_cast<void*>(1), &device);
        }
        Bytes pdu = r.selector & 1 ? r.data : pkt::cat({{0x30, 0x02}, r.data});
        dvc.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
        s.RunOutput();
    }
    return 0;
}
