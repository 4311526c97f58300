// The server object without its threads: input translation, property queries, the
// security decision, information queries, interfaces, the registry and the queue.
#include "server.h"
#include "crdpclient.h"
#include "output.h"
#include "pointer.h"
#include "shadowbuffer.h"
#include "testing.h"
#include "vhstat.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace {

// Stands in for the host application behind the server's callback table, so that a CRDPServer can
// be driven by direct calls with no thread running. The server's questions arrive in query, which
// answers from the values a test has put in named, and translated input arrives in input, which
// records it for comparison with an expected list. The object itself is the callback context, so
// it has to outlive the server that was given its address. The later tests for queues, pointer
// shapes and statistics need no host and check results, log text or the count of live memory
// blocks.
struct FakeHost {
    std::vector<std::pair<uint32_t, std::vector<int32_t>>> inputs;
    std::map<std::string, std::string> named;
    int answer = 0;  // forced status for QueryProperty when non-zero
    std::vector<uint32_t> codes;

    static FakeHost* of(void* ctx) { return static_cast<FakeHost*>(ctx); }
    static int query(void* ctx, uint32_t code, void* buf, uint32_t cb, uint32_t* actual) {
        FakeHost* h = of(ctx);
        h->codes.push_back(code);
        if (h->answer) {
            *actual = 64;
            return h->answer;
        }
        // Notices carry information to the host, so the whole buffer is reported as consumed and
        // nothing is written back.
        if (code == CRDE_NOTICE_PORT || code == CRDE_NOTICE_CLIENT) {
            *actual = cb;
            return 0;
        }
        // The block holds the property name from byte 4 on, and the answer overwrites the name in
        // the same place. An unknown name is not an error here: it returns 0 with a size of 0,
        // which the server turns into CRT_E_NOT_SUPPORTED.
        if (code == CRDE_PROP_NAMED) {
            auto* block = static_cast<char*>(buf);
            auto it = h->named.find(block + 4);
            if (it == h->named.end()) {
                *actual = 0;
                return 0;
            }
            memcpy(block + 4, it->second.c_str(), it->second.size() + 1);
            *actual = uint32_t(it->second.size() + 1);
            return 0;
        }
        // Follows the variable-size protocol: the needed size, nine characters and the NUL, is
        // reported in each case. A null buffer is a pure size question, and a buffer that is too
        // short gets status 41.
        if (code == CRDE_PROP_TCP_ADDRESS) {
            *actual = 10;
            if (!buf) return 0;
            if (cb < 10) return 41;
            memcpy(buf, "127.0.0.1", 10);
            return 0;
        }
        *actual = 4;
        // Other codes claim a 4-byte answer but leave the buffer untouched, so tests can rely on
        // the status and size, not on a value.
        return 0;
    }
    // Payloads must be whole 32-bit values, since cb bytes are copied into cb / 4 elements. Events
    // without a payload, such as Ctrl+Del, are recorded with an empty list.
    static void input(void* ctx, uint32_t type, const void* data, uint32_t cb) {
        std::vector<int32_t> v(cb / 4);
        if (cb) memcpy(v.data(), data, cb);
        of(ctx)->inputs.emplace_back(type, v);
    }
};

// Builds a callback table with just the two callbacks the tests need; the rest stay null. The
// header size has to agree with the version: 120 bytes from version 3 on, 112 before.
CRDECallbacks callbacks(uint64_t version = 4) {
    CRDECallbacks cb{};
    cb.header = {version, version >= 3 ? 120u : 112u};
    cb.QueryProperty = FakeHost::query;
    cb.InputEvent = FakeHost::input;
    return cb;
}

CRDPInputEvent pointer(uint16_t flags, uint16_t x, uint16_t y) { return {0, 0x8001, flags, x, y}; }
CRDPInputEvent key(uint16_t code, uint16_t flags = 0) { return {0, 0x0004, flags, code, 0}; }

using Inputs = std::vector<std::pair<uint32_t, std::vector<int32_t>>>;
std::pair<uint32_t, std::vector<int32_t>> scan(int32_t code) { return {CRDE_INPUT_SCANCODE, {code}}; }

}  // namespace

// Flag 0x0800 moves, 0x1000 names the left button and 0x8000 means pressed. The expected triples
// are x, y and a button mask, in which the wheel appears as 8 for up and 16 for down. The server
// remembers the last position, so the release at 500, 500 and the wheel events at 0, 0 are all
// reported at 110, 60.
TEST(ServerInput, PointerPositionButtonsAndWheel) {
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    server.ProcessInput(0, pointer(0x0800, 100, 50));
    server.ProcessInput(0, pointer(0x8000 | 0x1000, 110, 60));  // left down moves too
    server.ProcessInput(0, pointer(0x1000, 500, 500));          // up without move keeps the place
    server.ProcessInput(0, pointer(0x0288, 0, 0));              // wheel up, amount ignored
    server.ProcessInput(0, pointer(0x0388, 0, 0));              // wheel down
    const Inputs want = {
        {1, {100, 50, 0}}, {1, {110, 60, 1}}, {1, {110, 60, 0}}, {1, {110, 60, 8}}, {1, {110, 60, 16}}};
    EXPECT_EQ(host.inputs, want);
}

// Flag 0x0100 puts 0xE0 before the code and 0x0200 puts 0xE1 there, each as an event of its own. A
// release sets bit 0x80, so 0x4B becomes 0xCB.
TEST(ServerInput, KeysPrefixesAndSynchronisation) {
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    server.ProcessInput(0, key(0x1D));                   // left Ctrl down
    server.ProcessInput(0, key(0x38, 0x0100));           // right Alt down
    server.ProcessInput(0, key(0x4B, 0x0100 | 0x8000));  // extended release
    server.ProcessInput(0, key(0x1D, 0x0200));           // extended1
    // The toggle flags 0x0F reach the host as 7. The server then releases the keys it still counts
    // as held: 0x1D as 0x9D, and the extended 0x38 as 0xE0, 0xB8.
    server.ProcessInput(0, {0, 0x0000, 0, 0x0F, 0});     // sync with all toggles
    const Inputs want = {scan(0x1D), scan(0xE0), scan(0x38), scan(0xE0),
                         scan(0xCB), scan(0xE1), scan(0x1D), {CRDE_INPUT_SYNC, {7}},
                         scan(0x9D), scan(0xE0), scan(0xB8)};
    EXPECT_EQ(host.inputs, want);
    host.inputs.clear();
    server.ProcessInput(0, {0, 0x0000, 0, 0, 0});  // nothing held any more
    EXPECT_EQ(host.inputs, (Inputs{{CRDE_INPUT_SYNC, {0}}}));
}

TEST(ServerInput, KeyboardExtensionSendsCtrlDelOnPressAndRelease) {
    // The variable is removed again before any input is sent, so the setting must be picked up
    // while the server is constructed. Removing it also keeps it away from the other tests.
    setenv("CORV_CRDP_KEYBOARD_EXT", "", 1);
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    unsetenv("CORV_CRDP_KEYBOARD_EXT");
    server.ProcessInput(0, key(0x1D, 0x0100));
    server.ProcessInput(0, key(0x53, 0x0100));
    server.ProcessInput(0, key(0x53, 0x0100 | 0x8000));
    // The special event comes ahead of the scancodes of Del, which are still sent. The extended
    // Ctrl counts as held, so both the press and the release of Del trigger it.
    const Inputs want = {scan(0xE0), scan(0x1D), {CRDE_INPUT_CTRL_DEL, {}},
                         scan(0xE0), scan(0x53), {CRDE_INPUT_CTRL_DEL, {}},
                         scan(0xE0), scan(0xD3)};
    EXPECT_EQ(host.inputs, want);
}

// A property is copied into the caller's buffer when the pointer passed in is set. When it is null
// the server allocates the buffer, and the caller must release it with CrtMemFree.
TEST(ServerProperties, FixedVariableAndNamedQueries) {
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    uint32_t port = 0;
    void* buf = &port;
    EXPECT_EQ(server.QueryPropertyCode(CRDE_PROP_TCP_PORT, &buf, 4, nullptr), 0);
    void* text = nullptr;
    uint32_t cbText = 0;
    ASSERT_EQ(server.QueryPropertyCode(CRDE_PROP_TCP_ADDRESS, &text, 0, &cbText), 0);  // size first, no 41
    EXPECT_STREQ(static_cast<char*>(text), "127.0.0.1");
    CrtMemFree(text);
    // Four bytes cannot hold the ten of the address; the host's status 41 comes back as
    // CRT_E_BUFFER_OVERFLOW.
    char small[4];
    buf = small;
    EXPECT_EQ(server.QueryPropertyCode(CRDE_PROP_TCP_ADDRESS, &buf, sizeof small, &cbText), CRT_E_BUFFER_OVERFLOW);
    // The port is a fixed 4-byte value, so a larger buffer is refused as well.
    uint64_t wrongSize = 0;
    buf = &wrongSize;
    EXPECT_EQ(server.QueryPropertyCode(CRDE_PROP_TCP_PORT, &buf, 8, nullptr), CRT_E_INVALID_PARAMETER);

    host.named["Property/Security/Method"] = "NEGOTIATE";
    char* value = nullptr;
    ASSERT_EQ(server.QueryPropertyString("Property/Security/Method", &value, nullptr), 0);
    EXPECT_STREQ(value, "NEGOTIATE");
    CrtMemFree(value);
    EXPECT_EQ(server.QueryPropertyString("Property/Nothing", &value, nullptr), CRT_E_NOT_SUPPORTED);
    std::string tooLong(5000, 'x');
    EXPECT_LT(server.QueryPropertyString(tooLong.c_str(), &value, nullptr), 0);

    // Without a QueryProperty callback the answer is the same as for a property the host does not
    // know.
    CRDECallbacks none{};
    none.header = {1, 112};
    CRDPServer bare(1, &none, nullptr);
    EXPECT_EQ(bare.QueryPropertyString("Property/TCP/Ports", &value, nullptr), CRT_E_NOT_SUPPORTED);
}

// When a request is accepted, value is the selected protocol; when refused, it is the failure
// code. TLS needs bit 0x1 in the request, so 3 is accepted with 1 and 2 is refused. Plain RDP
// takes only 0. An unknown method name is logged and negotiated, while a missing one refuses
// request 0. Method names are compared without regard to case.
TEST(ServerSecurity, MethodAndRequestTable) {
    struct Case {
        const char* method;
        uint32_t requested;
        bool accept;
        uint32_t value;
    };
    const Case cases[] = {
        {"RDP", 1, false, 2},  {"RDP", 0, true, 0},    {"RDP", 2, false, 1},      {"TLS", 3, true, 1},
        {"TLS", 0, false, 1},  {"tls", 2, false, 1},   {"NEGOTIATE", 0, true, 0}, {"negotiate", 1, true, 1},
        {"bogus", 1, true, 1}, {nullptr, 0, false, 1},
    };
    for (const Case& c : cases) {
        FakeHost host;
        if (c.method) host.named["Property/Security/Method"] = c.method;
        auto cb = callbacks();
        CRDPServer server(4, &cb, &host);
        LogCapture log;
        // 99 occurs nowhere in the table, so a call that forgot to store a value would be noticed.
        uint32_t value = 99;
        EXPECT_EQ(server.QuerySecurityMethod(c.requested, &value), c.accept) << (c.method ? c.method : "none");
        EXPECT_EQ(value, c.value) << (c.method ? c.method : "none") << " " << c.requested;
        if (c.method && std::string(c.method) == "bogus")
            EXPECT_TRUE(log.Has("Unsupported 'Security/Method' = 'bogus'."));
    }
}

// The size written to got is the whole result, as the calls are not checked for a status. The
// count needs four bytes: a buffer of three yields 0, one of four yields 4.
TEST(ServerInfo, SizesAndTextsWithoutClients) {
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    uint8_t buf[16];
    uint32_t got = 99;
    server.QueryInfo(0, buf, 3, &got);
    EXPECT_EQ(got, 0u);  // too small for the count
    server.QueryInfo(0, buf, 4, &got);
    EXPECT_EQ(got, 4u);
    server.QueryInfo(8, buf, 1, &got);
    EXPECT_EQ(got, 0u);  // no last client: empty answer
    server.QueryInfo(15, buf, sizeof buf, &got);
    EXPECT_EQ(got, 0u);
}

TEST(ServerInfo, TextsOfTheLastClient) {
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    auto* client = new CRDPClient(&server, 5);
    ASSERT_EQ(server.Clients().Insert(client, 0), 0);
    uint8_t buf[8];
    uint32_t got = 0;
    // A zero-length buffer still learns the size needed, so a caller can ask first and allocate
    // afterwards.
    server.QueryInfo(10, buf, 0, &got);
    EXPECT_EQ(got, 1u);  // the empty computer name still counts its NUL
    server.QueryInfo(1, buf, 4, &got);
    EXPECT_EQ(crdpGetU32(buf), 1u);
    // The registry was handed the plain pointer, so the client is taken out before it is deleted.
    ASSERT_EQ(server.Clients().Remove(client), 0);
    delete client;
}

TEST(ServerInterfaces, HeadersAreCheckedAndNamesIgnoreCase) {
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    // Has the layout of an interface table: a 16-byte header of version and size, then function
    // pointers. Size 72 therefore means seven entries and 24 means one; eight slots are enough for
    // each case below.
    struct Table {
        uint64_t version, size;
        void* entries[8];
    };
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t cbSize;
    };
    const Case cases[] = {{"image", 72, 24},   {"MousePtr", 24, 0}, {"SCARD", 24, 32},
                          {"tsmfraw", 40, 24}, {"VIDEOIN", 48, 48}, {"crde::input", 24, 32}};
    for (const Case& c : cases) {
        Table iface{1, c.size, {}};
        Table cbs{1, c.cbSize, {}};
        EXPECT_EQ(server.GetInterface(c.name, reinterpret_cast<CRDEInterfaceHeader*>(&iface),
                                      reinterpret_cast<CRDEInterfaceHeader*>(&cbs), &host),
                  0)
            << c.name;
        EXPECT_NE(iface.entries[0], nullptr) << c.name;
        EXPECT_EQ(iface.size, c.size);
        // Only the version differs from the accepted table. The refusal must leave the entries
        // untouched, so that a host never finds a half-filled table.
        Table wrong{2, c.size, {}};
        EXPECT_EQ(server.GetInterface(c.name, reinterpret_cast<CRDEInterfaceHeader*>(&wrong),
                                      reinterpret_cast<CRDEInterfaceHeader*>(&cbs), &host),
                  -11)
            << c.name;
        EXPECT_EQ(wrong.entries[0], nullptr);
    }
    Table iface{1, 24, {}};
    EXPECT_EQ(server.GetInterface("NOPE", reinterpret_cast<CRDEInterfaceHeader*>(&iface), nullptr, &host), -37);
}

TEST(Registry, InsertLookupAndUseFlags) {
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    ClientArray& reg = server.Clients();
    std::vector<std::unique_ptr<CRDPClient>> clients;
    // Ids run down from 100 while connection numbers run up from 0, so connection 10 belongs to id
    // 90. The two kinds of lookup cannot be confused by equal numbers.
    for (uint32_t i = 0; i < 20; i++) {
        clients.push_back(std::make_unique<CRDPClient>(&server, 100 - i));
        ASSERT_EQ(reg.Insert(clients.back().get(), int32_t(i)), 0);
    }
    CRDPClient dup(&server, 100);
    EXPECT_EQ(reg.Insert(&dup, 99), CRT_E_SEM_DESTROYED);  // duplicate client id
    EXPECT_EQ(reg.Active(), 20u);
    EXPECT_EQ(reg.Lookup(90, CRDP_CONTEXT_INPUT), nullptr);  // flags still disabled
    ASSERT_EQ(reg.FindByConnection(10)->Id(), 90u);

    CRDPClient* c = clients[10].get();
    c->WaitContextFree(CRDP_CONTEXT_INPUT);  // already disabled: accepted
    // Make it usable as activation would.
    for (auto& cl : clients) cl->ThreadContextDisable();
    // Being registered is not enough for Lookup: the context flag asked for must also be enabled.
    // FindByConnection found the same client without that condition.
    EXPECT_EQ(reg.Lookup(90, CRDP_CONTEXT_OUTPUT), nullptr);
    // Removal lowers Active but not Count, and removing the same client twice is reported as a
    // wrong parameter.
    EXPECT_EQ(reg.Remove(c), 0);
    EXPECT_EQ(reg.Remove(c), CRT_E_INVALID_PARAMETER);
    EXPECT_EQ(reg.Active(), 19u);
    EXPECT_EQ(reg.Count(), 20u);
    // The client objects are destroyed before the server, because they were declared after it.
    // They have to leave its registry first.
    for (auto& cl : clients)
        if (cl.get() != c) reg.Remove(cl.get());
}

TEST(Registry, DisconnectOfABusyClientIsRefused) {
    FakeHost host;
    auto cb = callbacks();
    CRDPServer server(4, &cb, &host);
    EXPECT_EQ(server.DisconnectClient(7, false), CRT_E_INVALID_PARAMETER);  // unknown
    CRDPClient client(&server, 7);
    ASSERT_EQ(server.Clients().Insert(&client, 3), 0);
    // The client is registered now, yet the status is the same as for an unknown id, so the two
    // cases cannot be told apart by the caller.
    EXPECT_EQ(server.DisconnectClient(7, false), CRT_E_INVALID_PARAMETER);  // not active yet
    server.Clients().Remove(&client);
}

// Events leave in the order they were pushed, and an empty queue gives null. CreateEvent copies
// the record, which is why v can be reused at once. A popped event belongs to the caller, who must
// pass it to FreeEvent.
TEST(OutputQueue, OrderAndOwnedBuffers) {
    OutputQueue q;
    int64_t before = CrtMemLiveBlocks();
    uint32_t v = 1;
    q.Push(OutputQueue::CreateEvent(6, 0, &v, 4));
    v = 2;
    q.Push(OutputQueue::CreateEvent(7, 3, &v, 4));
    OutputEvent* a = q.Pop();
    OutputEvent* b = q.Pop();
    EXPECT_EQ(q.Pop(), nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, 6);
    EXPECT_EQ(crdpGetU32(static_cast<uint8_t*>(b->data)), 2u);
    OutputQueue::FreeEvent(a);
    OutputQueue::FreeEvent(b);
    // A clipboard event owns the buffer named in its record, also when never carried out.
    uint64_t record[3] = {0, reinterpret_cast<uint64_t>(CrtMemAllocTag(100, "clip")), 0};
    q.Push(OutputQueue::CreateEvent(CRDP_OUT_CLIPBOARD, 1, record, sizeof record));
    OutputQueue::FreeEvent(q.Pop());
    EXPECT_EQ(CrtMemLiveBlocks(), before);
}

// Hold takes over the event and returns true when it had to drop the oldest one to stay within
// 1024. The limit is shared by all clients, not counted for each.
TEST(HeldOutput, KeepsOrderPerClientAndDropsTheOldestBeyondItsLimit) {
    int64_t before = CrtMemLiveBlocks();
    {
        HeldOutput held;
        EXPECT_TRUE(held.Empty());
        for (uint32_t i = 0; i < 1024; i++) EXPECT_FALSE(held.Hold(OutputQueue::CreateEvent(60, 5, &i, 4)));
        EXPECT_TRUE(held.Holds(5));
        EXPECT_FALSE(held.Holds(6));
        uint32_t last = 1024;
        // Event 1024 pushes out event 0, so 1 to 1024 remain, which is again 1024 events.
        EXPECT_TRUE(held.Hold(OutputQueue::CreateEvent(60, 5, &last, 4)));
        uint32_t expected = 1, count = 0;
        for (OutputEvent* ev = held.TakeAll(); ev; count++) {
            EXPECT_EQ(crdpGetU32(static_cast<uint8_t*>(ev->data)), expected++);
            // The pointer moves on to the next event before the current one is freed, as its link
            // is gone afterwards.
            OutputQueue::FreeEvent(std::exchange(ev, ev->next));
        }
        EXPECT_EQ(count, 1024u);
        EXPECT_TRUE(held.Empty());
        // One client's events are taken out in order; the rest keep theirs, and the
        // limit counts only what is left.
        auto values = [](OutputEvent* ev) {
            std::vector<uint32_t> out;
            while (ev) {
                out.push_back(crdpGetU32(static_cast<uint8_t*>(ev->data)));
                OutputQueue::FreeEvent(std::exchange(ev, ev->next));
            }
            return out;
        };
        // Even values go to client 5 and odd ones to client 6, 512 each.
        for (uint32_t i = 0; i < 1024; i++) held.Hold(OutputQueue::CreateEvent(60, 5 + i % 2, &i, 4));
        std::vector<uint32_t> taken = values(held.TakeFor(6));
        ASSERT_EQ(taken.size(), 512u);
        EXPECT_EQ(taken.front(), 1u);
        EXPECT_EQ(taken.back(), 1023u);
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
        EXPECT_FALSE(held.Holds(6));
        // Taking client 6's events freed 512 places, and the values 1024 to 1535 fill exactly
        // these.
        for (uint32_t i = 1024; i < 1536; i++) EXPECT_FALSE(held.Hold(OutputQueue::CreateEvent(60, 6, &i, 4)));
        // The list is full again, so the oldest event goes even though it belongs to the other
        // client: value 0 of client 5. Client 5 then starts at 2, and client 6 has 512 + 1 = 513.
        EXPECT_TRUE(held.Hold(OutputQueue::CreateEvent(60, 6, &last, 4)));
        EXPECT_EQ(values(held.TakeFor(5)).front(), 2u) << "the oldest went";
        EXPECT_EQ(values(held.TakeAll()).size(), 513u);
        EXPECT_TRUE(held.Empty());
        // What is still held when it goes is freed with it.
        held.Hold(OutputQueue::CreateEvent(60, 5, nullptr, 0));
    }
    EXPECT_EQ(CrtMemLiveBlocks(), before);
}

TEST(OutputQueue, QueuedEventsGoWithTheServer) {
    FakeHost host;
    auto cb = callbacks();
    int64_t before = CrtMemLiveBlocks();
    auto* server = new CRDPServer(4, &cb, &host);
    // The event is only queued, so the server's destructor is what has to free it.
    EXPECT_EQ(server->PostOutput(CRDP_OUT_SYNCHRONIZE, 1, nullptr, 0), 0);
    delete server;  // no output thread ever ran
    EXPECT_EQ(CrtMemLiveBlocks(), before);
}

TEST(ColorPointer, ConversionFlipsRowsAndWidensColour) {
    // 2 x 2 pointer: AND rows of 1 byte, colour rows of 6 bytes, bottom row first.
    uint8_t shape[12 + 2 + 12] = {};
    // The fields are hot spot x and y, width, height, and the byte lengths of the AND mask and the
    // colour data.
    uint16_t header[6] = {1, 0, 2, 2, 2, 12};
    memcpy(shape, header, sizeof header);
    shape[12] = 0x80;  // bottom row mask
    shape[13] = 0x40;  // top row mask
    for (int i = 0; i < 12; i++) shape[14 + i] = uint8_t(i + 1);
    CRDPPointerShape* out = crdpConvertColorPointer(shape);
    ASSERT_NE(out, nullptr);
    uint32_t xorLength = out->xorLength;  // packed field: read by value
    EXPECT_EQ(xorLength, 16u);
    EXPECT_EQ(out->data[0], 0x40);  // top row first
    EXPECT_EQ(out->data[1], 0x80);
    const uint8_t* colour = out->data + 2;
    // The top row is stored last, as bytes 7 to 12, and comes out first. Each 3-byte pixel gains a
    // zero fourth byte, so 2 x 2 pixels take 16 bytes.
    const uint8_t want[16] = {7, 8, 9, 0, 10, 11, 12, 0, 1, 2, 3, 0, 4, 5, 6, 0};
    EXPECT_EQ(memcmp(colour, want, 16), 0);
    CrtMemFree(out);

    std::vector<uint8_t> big(12 + 256 * 32 + 256 * 256 * 3);
    // A width of 257 is one beyond the limit. The lengths fit that width, 33 mask bytes and 257 *
    // 3 = 771 colour bytes, so they give no other reason to refuse.
    uint16_t h257[6] = {0, 0, 257, 1, 33, 771};
    memcpy(big.data(), h257, sizeof h257);
    EXPECT_EQ(crdpConvertColorPointer(big.data()), nullptr);
    // 256 x 256 pixels need 196608 colour bytes, which a 16-bit field cannot express. It is 0
    // here, and the conversion must still succeed.
    uint16_t h256[6] = {0, 0, 256, 256, 256 * 32, 0};
    memcpy(big.data(), h256, sizeof h256);
    out = crdpConvertColorPointer(big.data());
    EXPECT_NE(out, nullptr);
    CrtMemFree(out);
}

TEST(VHStat, ReportsAndKinds) {
    VHStat* stat = nullptr;
    EXPECT_EQ(VHStat::Create(&stat, 2), CRT_E_NOT_SUPPORTED);
    EXPECT_EQ(stat, nullptr);
    ASSERT_EQ(VHStat::Create(&stat, 1), 0);
    EXPECT_STREQ(stat->Name(), "full");
    // The clocks are static so that the lambdas below can read them without a capture. Each step
    // sets the time by hand, which makes the logged figures exact.
    static uint64_t nowMs, nowNs;
    VHStat::s_nowMs = [] { return nowMs; };
    VHStat::s_nowNs = [] { return nowNs; };
    LogCapture log;
    VHStatStream* s = nullptr;
    nowMs = 1000;
    stat->StreamStart(&s, 1000, {0, 0, 64, 48}, 3);
    // The 30 frames arrive from 1000 to 1957 ms. The one at 2000 ms closes the first second and is
    // not counted in it.
    for (int i = 0; i < 30; i++) stat->FrameIn(s, 1000 + uint64_t(i) * 33);
    stat->FrameIn(s, 2000);
    EXPECT_EQ(log.Count("VHSTAT: FPS(in): 30 (30/1000)"), 1u) << log.text;
    nowNs = 1;
    stat->FrameOutStart(s);
    nowNs = 50000001;
    stat->FrameOutEnd(s, true);
    nowMs = 3000;
    stat->StreamEnd(s, true);
    // The stream ran from 1000 to 3000 ms and output took 50000001 - 1 ns, or 50 ms of 2000, which
    // is 2.50%. The frame count is that of the output, not of the 31 frames that came in.
    EXPECT_TRUE(log.Has("VHSTAT: stream id3 completed: 1 frames in 2000ms, out: consumed 50000000ns (2.50%)"))
        << log.text;
    stat->AudioStart(0);
    stat->AudioSamples(5, 1000, 0);  // rate 0 adds nothing
    stat->AudioStop(10);
    EXPECT_TRUE(log.Has("audio time - real time without last -5 ns")) << log.text;
    // The clock hooks are shared by all VHStat objects, so the real clocks are put back for
    // whatever runs next.
    VHStat::s_nowMs = CrtTimeMilliTS;
    VHStat::s_nowNs = CrtTimeNanoTS;
    VHStat::Destroy(stat);
}
