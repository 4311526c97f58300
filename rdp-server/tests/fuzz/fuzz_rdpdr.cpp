// Fuzzes the client's PDUs on "RDPDR": an active client that joined the channel; each
// record is one reassembled PDU, with bit 0 of the selector under the core component
// (the record then starts at the packet id), and the output the server posts is
// carried out as CRDP-OUT would.
#include "../protocol.h"
#include "fuzz_records.h"
#include "rdpdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    auto records = fuzzRecords(input, size);
    if (records.empty()) return 0;
    Session s;
    if (s.Activate({}, pkt::cat({Session::defaultBlocks(), pkt::networkData({"RDPDR"})})) != 0) return 0;
    CRDPChannelRDPDR& rdpdr = s.client.Protocol().Rdpdr();
    for (auto& r : records) {
        Bytes pdu = r.selector & 1 ? pkt::cat({{0x72, 0x44}, r.data}) : r.data;
        rdpdr.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
        s.RunOutput();
    }
    return 0;
}
