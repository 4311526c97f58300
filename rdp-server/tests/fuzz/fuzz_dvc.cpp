// Fuzzes the dynamic channel multiplexer and the UTCINFO and touch channels of an
// active client: each record is one message on DRDYNVC, which the multiplexer
// reassembles and hands to the channel it names. With bit 0 of the selector set the
// record goes to UTCINFO (channel 1), with bit 1 to touch input (channel 2, whose
// client is ready) as a Data PDU, so that the fuzzer reaches their messages directly.
// The output that the PDUs cause is carried out as CRDP-OUT would.
#include "drdynvc.h"
#include "fuzz_records.h"
#include "fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size);
    if (records.empty()) return 0;
    static const std::vector<Bytes> activate = activationJoining("DRDYNVC");
    FuzzClient client(fuzzServer());
    ClientSession& s = *client;
    if (s.Feed(activate) != 0) return 0;
    CRDPChannelDVC& dvc = s.client.Protocol().Dvc();
    const uint8_t utcinfo[6] = {0x10, 1, 0, 0, 0, 0}, touch[6] = {0x10, 2, 0, 0, 0, 0};
    const uint8_t touchReady[18] = {0x30, 2, 2, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 10, 0};
    s.DvcReady();
    for (const auto& pdu : {Bytes(utcinfo, utcinfo + 6), Bytes(touch, touch + 6), Bytes(touchReady, touchReady + 18)})
        dvc.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
    s.RunOutput();
    for (auto& r : records) {
        Bytes pdu = r.selector & 1   ? pkt::cat({{0x30, 0x01}, r.data})
                    : r.selector & 2 ? pkt::cat({{0x30, 0x02}, r.data})
                                     : r.data;
        dvc.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
        s.RunOutput();
    }
    return 0;
}
