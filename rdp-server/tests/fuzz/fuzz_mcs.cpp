// Fuzzes the MCS layer and the GCC user data: after a TLS X.224 exchange every record
// is the MCS PDU of one TPKT packet (the Connect-Initial with its client data first,
// then the domain PDUs); a selector with bit 0 set asks for standard security instead.
#include "fuzz_records.h"
#include "fuzz_server.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size);
    if (records.empty()) return 0;
    static const Bytes requests[2] = {pkt::x224Request(1), pkt::x224Request(0)};
    FuzzClient s(fuzzServer({{1024, 768}, {800, 600}}));
    if (s->Feed({requests[records[0].selector & 1]}) != 0) return 0;
    for (auto& r : records)
        if (int rc = s->Feed({pkt::tpkt(r.data)}); rc < 0 || rc == CRDP_DISCONNECT) break;
    return 0;
}
