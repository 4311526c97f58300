// Fuzzes the Client Info PDU and the logon behind it: a connection is brought up to the
// logon under TLS, and the first record is the Client Info PDU (behind its security
// header). Later records go on as share PDUs, so that a logon that passes is followed.
#include "fuzz_records.h"
#include "fuzz_server.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size, 8);
    if (records.empty()) return 0;
    static const std::vector<Bytes> connect = ClientSession::ConnectPackets(ClientSession::defaultBlocks());
    FuzzClient s(fuzzServer({{1024, 768}, {800, 600}}));
    if (s->Feed(connect) != 0) return 0;
    int rc = s->Feed({pkt::sendData(pkt::secured(0x0040, records[0].data))});
    for (size_t i = 1; i < records.size() && rc >= 0 && rc != CRDP_DISCONNECT; i++)
        rc = s->Feed({pkt::sendData(records[i].data)});
    return 0;
}
