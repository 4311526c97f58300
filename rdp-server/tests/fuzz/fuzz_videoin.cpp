// Fuzzes the client's messages on "RVIDEOIN": a host that took VIDEOIN (with callbacks
// that look at nothing) and an active client whose channel (id 2) is created; each
// record is one message on it as a Data PDU, or with bit 0 of the selector a raw
// multiplexer PDU; with bit 1 the host first attaches device 1 and queries it, so that
// replies find pending requests. Output is carried out as CRDP-OUT would.
#include "crdpvideoin.h"
#include "drdynvc.h"
#include "fuzz_records.h"
#include "fuzz_server.h"

#include <new>

namespace {

void notify(void*, uint32_t, const void*, uint32_t) {}
void reply(void*, int, void*, void*, const void*, uint32_t) {}
void data(void*, int, void*, const void*, uint32_t) {}

// The camera service as the host takes it, for one input. Its request numbers, devices
// and pending requests outlive a client, so the service is made afresh when the input
// ends: the next input's replies then find the numbers a new server gives.
class CameraService {
public:
    explicit CameraService(CRDPServer& server) : m_server(server) {
        CRDEInterfaceTable table{{1, 48}, {}};
        m_taken = server.GetInterface("VIDEOIN", &table.header, &m_callbacks.header, nullptr) == 0;
    }
    ~CameraService() {
        CRDPVideoIn& service = m_server.VideoIn();
        service.~CRDPVideoIn();
        new (&service) CRDPVideoIn(&m_server);
    }
    bool Taken() const { return m_taken; }

private:
    CRDPServer& m_server;
    CRDEVideoInCallbacks m_callbacks{{1, 48}, notify, reply, reply, data};
    bool m_taken;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    auto records = fuzzRecords(input, size);
    if (records.empty()) return 0;
    static const std::vector<Bytes> activate = activationJoining("DRDYNVC");
    TestServer& server = fuzzServer();
    CameraService camera(server.server);  // outlives the client, whose end closes its channel
    if (!camera.Taken()) return 0;
    FuzzClient client(server);
    ClientSession& s = *client;
    if (s.Feed(activate) != 0) return 0;
    CRDPChannelDVC& dvc = s.client.Protocol().Dvc();
    const uint8_t created[6] = {0x10, 2, 0, 0, 0, 0};
    s.DvcReady();
    dvc.ProcessChannel(created, sizeof created);
    s.RunOutput();
    const CRDEVideoInDevice device{1, 1};
    for (auto& r : records) {
        if (r.selector & 2) {
            server.server.VideoIn().DeviceAttach(&device, nullptr);
            server.server.VideoIn().Query(reinterpret_cast<void*>(1), &device);
        }
        Bytes pdu = r.selector & 1 ? r.data : pkt::cat({{0x30, 0x02}, r.data});
        dvc.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
        s.RunOutput();
    }
    return 0;
}
