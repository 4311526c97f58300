// Fuzzes the share layer of a logged-on client: the Confirm Active with its capability
// sets and the data PDUs that follow it. Each record is one PDU on the I/O channel, or
// with bit 0 of the selector set, static channel data on the clipboard channel.
#include "fuzz_records.h"
#include "fuzz_server.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size);
    if (records.empty()) return 0;
    static const std::vector<Bytes> logon = [] {
        auto packets = ClientSession::ConnectPackets(
            pkt::cat({pkt::coreData(1024, 768, 24, 216, 0x41), pkt::securityData(3), pkt::networkData({"cliprdr"}),
                      pkt::monitorData({{0, 0, 1023, 767}, {1024, 0, 1823, 599}})}));
        packets.push_back(ClientSession::ClientInfoPacket({}));
        return packets;
    }();
    FuzzClient s(fuzzServer({{1024, 768}, {800, 600}}));
    if (s->Feed(logon) != 0) return 0;
    for (auto& r : records)
        if (int rc = s->Feed({pkt::sendData(r.data, r.selector & 1 ? 1004 : 1003)}); rc < 0 || rc == CRDP_DISCONNECT)
            break;
    return 0;
}
