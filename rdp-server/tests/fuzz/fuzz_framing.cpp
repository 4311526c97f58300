// Fuzzes the framing of received packets (TPKT and fast path) and the X.224 layer
// above it, through a client of a server that allows both security methods. The first
// byte chooses the size of the reads the transport hands over.
#include "../testing.h"
#include "crdpclient.h"
#include "server.h"
#include "utils.h"

namespace {

int answer(void*, uint32_t code, void* buf, uint32_t cb, uint32_t* actual) {
    if (code == CRDE_PROP_NAMED && buf && cb >= 14) {
        memcpy(static_cast<char*>(buf) + 4, "NEGOTIATE", 10);
        *actual = 10;
        return 0;
    }
    *actual = cb;
    return 0;
}

CRDPServer* server() {
    static CRDECallbacks callbacks = [] {
        CRDECallbacks c{};
        c.header = {4, 120};
        c.QueryProperty = answer;
        return c;
    }();
    static CRDPServer* s = (CrtLogSetGroupFlags("off"), new CRDPServer(4, &callbacks, nullptr));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MemoryTransport t;
    t.chunk = size_t(data[0] % 16) + 1;
    t.input.assign(data + 1, data + size);
    CRDPClient client(server(), 1);
    client.Attach(&t, 0);
    CRDPInputCtx& ctx = client.InputCtx();
    for (int packets = 0; packets < 64; packets++) {
        int rc;
        while ((rc = ctx.Receive()) == 0) {}
        if (rc != CRDP_PAYLOAD_FOLLOWS) break;
        rc = client.ProcessIncoming(CRDP_TRANSPORT_EVENT_READ);
        ctx.Reset();
        if (rc < 0 || rc == CRDP_DISCONNECT) break;
    }
    return 0;
}
