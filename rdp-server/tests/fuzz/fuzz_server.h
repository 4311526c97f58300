// The server that every input of a protocol fuzz target connects to, and the client
// each input gets. Setting up a server (its screens above all) costs far more than
// running one input, so a run makes it once and gives each input a fresh client on it
// instead, built in the same storage every time.
#pragma once
#include "../protocol.h"

#include <new>

// Made on the first call with `screens` and never destroyed (the run ends with the
// process).
inline TestServer& fuzzServer(const std::vector<std::pair<uint32_t, uint32_t>>& screens = {{1024, 768}}) {
    static TestServer* server = new TestServer(screens);
    return *server;
}

// The packets that log a client on and activate it with the static channel joined.
inline std::vector<Bytes> activationJoining(const char* channel) {
    return ClientSession::ActivatePackets({}, pkt::cat({ClientSession::defaultBlocks(), pkt::networkData({channel})}));
}

// A new client of the fuzz server for one input; one at a time.
//
// Whatever the input made is gone when it ends: the client, the output events still
// queued for it (CRDP-OUT drops those of a client that left) and what the host
// recorded. An input that keeps memory beyond its end looks like a leak to the fuzzer,
// which then runs it again and scans the whole heap, at many times the cost of the
// input itself; nor can one input then depend on another.
//
// The client is built in the same storage every time: it is a quarter of a megabyte,
// which allocated afresh would be new pages (a new mapping under the address
// sanitizer) for every input.
class FuzzClient {
public:
    explicit FuzzClient(TestServer& server)
        : m_server(server), m_session(new(storage()) ClientSession(server.server)) {}
    ~FuzzClient() {
        m_session->~ClientSession();
        while (OutputEvent* ev = m_server.server.Output().Pop()) OutputQueue::FreeEvent(ev);
        m_server.host.ClearRecords();
    }
    FuzzClient(const FuzzClient&) = delete;
    FuzzClient& operator=(const FuzzClient&) = delete;

    ClientSession& operator*() { return *m_session; }
    ClientSession* operator->() { return m_session; }

private:
    static void* storage() {
        alignas(ClientSession) static unsigned char bytes[sizeof(ClientSession)];
        return bytes;
    }
    TestServer& m_server;
    ClientSession* m_session;
};
