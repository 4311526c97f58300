// Fuzzes the dynamic channel multiplexer and the UTCINFO channel of an active client:
// each record is one message on DRDYNVC, which the multiplexer reassembles and hands
// to the channel it names. With bit 0 of the selector set the record goes to UTCINFO
// (channel 1) as a Data PDU, so that the fuzzer reaches its messages directly. The
// output that the PDUs cause is carried out as CRDP-OUT would.
#include "../protocol.h"
#include "drdynvc.h"
#include "fuzz_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size);
    if (records.empty()) return 0;
    Session s;
    if (s.Activate({}, pkt::cat({Session::defaultBlocks(), pkt::networkData({"DRDYNVC"})})) != 0) return 0;
    CRDPChannelDVC& dvc = s.client.Protocol().Dvc();
    const uint8_t ready[4] = {0x50, 0, 1, 0}, created[6] = {0x10, 1, 0, 0, 0, 0};
    dvc.ProcessChannel(ready, sizeof ready);
    s.RunOutput();
    dvc.ProcessChannel(created, sizeof created);
    for (auto& r : records) {
        Bytes pdu = r.selector & 1 ? pkt::cat({{0x30, 0x01}, r.data}) : r.data;
        dvc.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
        s.RunOutput();
    }
    return 0;
}
