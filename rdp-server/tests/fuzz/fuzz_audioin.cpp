// Fuzzes the client's PDUs on "AUDIO_INPUT": an active client whose multiplexer is
// ready gets the host's open request and creates the channel (id 3); each record is one
// message on it as a Data PDU, or with bit 0 of the selector a raw multiplexer PDU (so
// that closes and reopens are reached too). The output the PDUs cause is carried out as
// CRDP-OUT would.
#include "audioin.h"
#include "drdynvc.h"
#include "fuzz_records.h"
#include "fuzz_server.h"

namespace {

void forward(CRDPServer*, uint64_t, uint32_t, uint32_t, const void*, uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = fuzzRecords(data, size);
    if (records.empty()) return 0;
    static const std::vector<Bytes> activate = activationJoining("DRDYNVC");
    FuzzClient client(fuzzServer());
    ClientSession& s = *client;
    if (s.Feed(activate) != 0) return 0;
    CRDPChannelDVC& dvc = s.client.Protocol().Dvc();
    const uint8_t ready[4] = {0x50, 0, 1, 0}, created[6] = {0x10, 3, 0, 0, 0, 0};
    dvc.ProcessChannel(ready, sizeof ready);
    AudioInputOpenRecord open{1, 44100 | 2 << 16 | 16 << 20, 1024, forward, &s.attachedServer};
    s.attachedServer.PostOutput(CRDP_OUT_AUDIO_INPUT_OPEN, 1, &open, sizeof open);
    s.RunOutput();
    dvc.ProcessChannel(created, sizeof created);
    s.RunOutput();
    for (auto& r : records) {
        Bytes pdu = r.selector & 1 ? r.data : pkt::cat({{0x30, 0x03}, r.data});
        dvc.ProcessChannel(pdu.data(), uint32_t(pdu.size()));
        s.RunOutput();
    }
    return 0;
}
