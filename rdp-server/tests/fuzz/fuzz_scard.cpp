// Fuzzes the smart-card service behind "RDPDR": an active client whose smart card
// (device 1) is attached to the server's service, and a host holding "SCARD". The low
// two bits of each record's selector pick what it does:
//   0: a host call; the first byte picks the function, the rest fills its record,
//      whose context is the one the host got last unless bit 2 is set;
//   1: a completion of one of the requests on the wire (the first byte picks which),
//      with status 0, "buffer too small", "unsuccessful" or the next four bytes
//      (bits 2-3); bit 4 puts valid serialisation headers around the reply bytes, and
//      bit 5 has the completion name the device of the second byte;
//   2: a device list with one smart card, its id the first byte;
//   3: the connection resets.
// Whatever happens, every call the service took gets exactly one answer once the
// connection has reset at the end, and a call it refused gets none.
#include "crdpscard.h"
#include "fuzz_records.h"
#include "fuzz_server.h"
#include "rdpdr.h"
#include "scard_calls.h"

#include <map>
#include <string>

namespace {

struct Host {
    std::map<uintptr_t, int> answers;  // by request number
    SCardContext context{};            // from the last establish that worked

    static int Notify(void*, uint32_t, const void*, uint32_t) { return 0; }
    static void Response(void* self, int32_t status, void* request, uint32_t function, const void* result,
                         uint32_t cb) {
        auto* host = static_cast<Host*>(self);
        host->answers[reinterpret_cast<uintptr_t>(request)]++;
        if (function == SCARD_FN_ESTABLISHCONTEXT && status == 0 && cb >= sizeof(SCardEstablishContextResult)) {
            const auto* r = static_cast<const SCardEstablishContextResult*>(result);
            if (r->ReturnCode == 0) host->context = r->context;
        }
    }
};

using RequestFn = int (*)(HCRDESERVER, void*, uint32_t, const void*);

Bytes pdu(uint16_t packet, const Bytes& body) {
    Bytes b;
    pkt::put16(b, 0x4472), pkt::put16(b, packet);
    return pkt::cat({b, body});
}

Bytes deviceList(uint32_t deviceId) {
    Bytes b;
    pkt::put32(b, 1), pkt::put32(b, 0x20), pkt::put32(b, deviceId);
    b.insert(b.end(), 8, 'S');
    pkt::put32(b, 0);
    return pdu(0x4441, b);
}

uint32_t u32At(const Bytes& b, size_t at) { return at + 4 <= b.size() ? crdpGetU32(&b[at]) : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    auto records = fuzzRecords(input, size);
    if (records.empty()) return 0;
    static Host host;
    static RequestFn request = [] {
        CRDEInterfaceTable iface{{1, 24}, {}};
        CRDESCardCallbacks callbacks{{1, 32}, Host::Notify, Host::Response};
        fuzzServer().server.GetInterface("SCARD", &iface.header, &callbacks.header, &host);
        return reinterpret_cast<RequestFn>(iface.entries[0]);
    }();
    host.answers.clear();
    host.context = {};
    std::map<uintptr_t, int> taken;  // request number: what SCardRequest returned
    uintptr_t number = 0;
    {
        static const std::vector<Bytes> activate = activationJoining("RDPDR");
        FuzzClient client(fuzzServer());
        ClientSession& s = *client;
        if (s.Feed(activate) != 0) return 0;
        CRDPChannelRDPDR& rdpdr = s.client.Protocol().Rdpdr();
        std::vector<std::pair<uint32_t, uint32_t>> onWire;  // device and completion id
        auto run = [&] {
            size_t before = s.transport.sent.size();
            s.RunOutput();
            for (const Bytes& p : s.ChannelSent(1004, before))
                if (p.size() >= 56 && crdpGetU16(&p[2]) == 0x4952) onWire.push_back({u32At(p, 4), u32At(p, 12)});
        };
        auto fromClient = [&](const Bytes& p) { rdpdr.ProcessChannel(p.data(), uint32_t(p.size())); };
        fromClient(deviceList(1));
        run();
        for (auto& r : records) {
            const Bytes& d = r.data;
            switch (r.selector & 3) {
            case 0: {
                uint32_t function = d.empty() ? 0 : d[0] % 18;  // 0 and 17 are no functions
                const uint8_t* rest = d.size() > 1 ? d.data() + 1 : nullptr;
                std::string name(rest ? reinterpret_cast<const char*>(rest) : "", rest ? d.size() - 1 : 0);
                FuzzScardRecord record;
                fuzzScardRecord(function, rest, rest ? d.size() - 1 : 0, name.c_str(), &record);
                if (function == SCARD_FN_ESTABLISHCONTEXT) {
                    crdpPutU32(record.bytes, s.client.Id());
                } else if (!(r.selector & 4)) {
                    memcpy(record.bytes, &host.context, sizeof host.context);
                }
                ++number;
                taken[number] =
                    request(crdpHandle(&fuzzServer().server), reinterpret_cast<void*>(number), function, record.bytes);
                break;
            }
            case 1: {
                if (onWire.empty() || d.empty()) break;
                auto [device, id] = onWire[d[0] % onWire.size()];
                if (r.selector & 32) device = u32At(d, 1) & 0xFF;
                const uint32_t kStatus[] = {0, 0xC0000023, kRdpdrStatusUnsuccessful, u32At(d, 1)};
                uint32_t status = kStatus[r.selector >> 2 & 3];
                Bytes reply(d.begin() + 1, d.end());
                if (r.selector & 16) {
                    Bytes headers = {1, 0x10, 8, 0, 0xCC, 0xCC, 0xCC, 0xCC};
                    reply.resize((reply.size() + 7) & ~size_t(7));
                    pkt::put32(headers, uint32_t(reply.size())), pkt::put32(headers, 0);
                    reply = pkt::cat({headers, reply});
                }
                Bytes head;
                pkt::put32(head, device), pkt::put32(head, id), pkt::put32(head, status);
                pkt::put32(head, uint32_t(reply.size()));
                fromClient(pdu(0x4943, pkt::cat({head, reply})));
                break;
            }
            case 2: fromClient(deviceList(d.empty() ? 0 : d[0])); break;
            default:
                run();
                s.client.Protocol().Reset();
                onWire.clear();
                break;
            }
            run();
        }
        s.client.Protocol().Reset();
        run();
    }
    for (auto [n, rc] : taken) {
        int answers = host.answers.count(n) ? host.answers[n] : 0;
        if (answers != (rc == 0 ? 1 : 0)) __builtin_trap();
    }
    return 0;
}
