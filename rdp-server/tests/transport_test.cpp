// The TCP transport against real sockets on loopback, driven by a small owner that
// records what the transport tells it.
#include "tcp_crdp.h"
#include "testing.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <condition_variable>
#include <map>
#include <thread>

namespace {

// Runs the TCP transport on a thread of its own and talks to it through loopback sockets, to check
// port selection, first-byte handling, idle events, high descriptors and the limits on connections
// before logon. Running creates the transport, hands it to an Owner and waits until Open has
// returned; after that the callbacks record events in Owner under its lock and wake WaitFor. Tests
// declare the Owner before Running, because the transport thread uses it until Running's
// destructor has joined that thread.
class Owner : public CRDPTransportServer {
public:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CRDPTRANSPORTID> connects, disconnects;
    std::map<CRDPTRANSPORTID, std::string> received;
    int idles = 0;
    uint32_t timeoutMs = 30000;
    uint32_t logonTimeoutMs = 30000;
    std::thread::id inputThread;
    CRDPTCPTransport* transport = nullptr;

    uint32_t TransportTimeout() override { return timeoutMs; }
    uint32_t LogonTimeout() override { return logonTimeoutMs; }
    int QueryProperty(const char*, char**, uint32_t*) override { return CRT_E_NOT_SUPPORTED; }
    int TransportConnect(CRDPTRANSPORTID id) override {
        std::lock_guard g(lock);
        connects.push_back(id);
        changed.notify_all();
        return 0;
    }
    void TransportDisconnect(CRDPTRANSPORTID id) override {
        std::lock_guard g(lock);
        disconnects.push_back(id);
        changed.notify_all();
    }
    // The idle and read bits are tested separately, so a call that carries both is handled in
    // full. The idle branch releases the lock before the read part starts.
    int TransportEvent(CRDPTRANSPORTID id, uint32_t events) override {
        if (events & CRDP_TRANSPORT_EVENT_IDLE) {
            std::lock_guard g(lock);
            idles++;
            changed.notify_all();
        }
        if (!(events & CRDP_TRANSPORT_EVENT_READ)) return 0;
        char buf[256];
        // Starts at 0, so a Recv that fails without setting it leaves nothing to search or append.
        uint32_t n = 0;
        int rc = transport->Recv(id, buf, sizeof buf, &n);
        // "L" stands for a finished logon, which the protocol reports on CRDP-IN.
        if (memchr(buf, 'L', n)) transport->LogonDone(id);
        // Taken only after Recv and LogonDone. The mutex is not recursive, so a callback made from
        // inside either call would deadlock if it were already held.
        std::lock_guard g(lock);
        received[id].append(buf, n);
        changed.notify_all();
        return rc;
    }
    bool IsShutdown() override { return false; }
    bool IsOutputThread() override { return false; }
    bool IsInputThread() override { return std::this_thread::get_id() == inputThread; }

    // The predicate runs with the lock held, so it may read the recorded fields directly but must
    // not lock again. After 20 seconds the result is that of a last check, so a missing event
    // fails the test instead of hanging it.
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), pred);
    }
};

// Runs the transport's Open and Process on a thread of its own, as CRDP-IN does.
struct Running {
    Owner& owner;
    CRDPTCPTransport* t = nullptr;
    std::thread thread;
    // 1 means that Open has not returned yet; the constructor waits for any other value.
    int openRc = 1;
    std::mutex m;
    std::condition_variable cv;

    Running(Owner& o, const char* ports, const char* bind = "127.0.0.1") : owner(o) {
        CRDPTCPTransport::Create(&t, &owner, bind, 3389, ports, nullptr);
        // Set before the thread starts, because TransportEvent reads through this pointer on that
        // thread.
        owner.transport = t;
        thread = std::thread([this] {
            owner.inputThread = std::this_thread::get_id();
            int rc = t->Open();
            {
                // Storing the result under the mutex keeps the wakeup from falling between the
                // constructor's check and its sleep.
                std::lock_guard g(m);
                openRc = rc;
            }
            cv.notify_all();
            if (rc == 0) t->Process();
            // Close runs on the same thread as Open and Process, also when Open has failed and
            // Process was skipped.
            t->Close();
        });
        std::unique_lock g(m);
        cv.wait(g, [this] { return openRc != 1; });
    }
    // The thread still uses t after Stop, at least for Close, so it has to be joined before the
    // transport is deleted.
    ~Running() {
        t->Stop();
        thread.join();
        delete t;
    }
};

// The port in the zeroed address is 0, which makes bind choose an unused one; getsockname reads it
// back. Closing the socket releases the number for the caller to bind.
uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Connects once the transport listens (it starts listening when its loop starts).
int connect_to(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Up to 500 attempts with 10 ms pauses give the listener about 5 seconds to appear. Each
    // attempt uses a new socket, since the state of one whose connect failed is not portable.
    for (int attempt = 0; attempt < 500; attempt++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        // Limits each blocking recv on the returned socket to 20 seconds, so a server that neither
        // answers nor closes cannot hang the test.
        timeval tv{20, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        close(s);
        usleep(10000);
    }
    ADD_FAILURE() << "nobody listens on " << port;
    return -1;
}

// Reads until the peer closes, an error occurs or the receive timeout set in connect_to expires.
std::string read_all(int s) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
}

}  // namespace

TEST(Transport, PortListFallsBackAndFailsWhenAllAreTaken) {
    LogCapture log;
    uint16_t taken = free_port();
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(taken);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    // Asked for while the blocker still holds the first port, so the two numbers differ.
    uint16_t next = free_port();
    std::string list = std::to_string(taken) + "," + std::to_string(next);
    {
        // The block ends the first transport and joins its thread before the second one is tried.
        Owner owner;
        Running r(owner, list.c_str());
        EXPECT_EQ(r.openRc, 0);
        EXPECT_EQ(r.t->Port(), next);
        EXPECT_TRUE(log.Has("TCP server listening on port " + std::to_string(next) + " (IPv4)."));
    }
    {
        Owner owner;
        std::string only = std::to_string(taken);
        Running r(owner, only.c_str());
        // The list now holds only the blocked port, so Open has nothing to fall back to. Running's
        // constructor still returns, as it waits for any result and not for success.
        EXPECT_EQ(r.openRc, CRDP_E_NO_PORT_BOUND);
        EXPECT_TRUE(log.Has("TCP server failed to bind to a port: default 3389, range [" + only + "]"));
    }
    close(blocker);
}

TEST(Transport, FirstByteDecidesAndNobodyWaitsForASilentPeer) {
    Owner owner;
    std::string port = std::to_string(free_port());
    Running r(owner, port.c_str());
    ASSERT_EQ(r.openRc, 0);
    // Connected first and kept open to the end, so the peers served below show that its silence
    // holds up nobody.
    int silent = connect_to(r.t->Port());  // says nothing at all

    int http = connect_to(r.t->Port());
    send(http, "GET / HTTP/1.0\r\n\r\n", 18, 0);
    EXPECT_EQ(read_all(http), "");  // closed at once, never reported
    close(http);

    int policy = connect_to(r.t->Port());
    // The 23 bytes are the 22 characters of the request and the literal's terminating zero. The
    // reply is expected to end in a zero byte as well.
    send(policy, "<policy-file-request/>", 23, 0);
    std::string reply = read_all(policy);
    close(policy);
    EXPECT_NE(reply.find("to-ports=\"" + port + "\""), std::string::npos);
    EXPECT_EQ(reply.back(), '\0');

    int rdp = connect_to(r.t->Port());
    // A four-byte header whose last two bytes give the total length, 5, and one byte of payload.
    // Lengths are passed explicitly here because the zero bytes would end a C string early.
    send(rdp, "\x03\x00\x00\x05x", 5, 0);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.received[0].size() == 5; }));
    EXPECT_EQ(owner.received[0], std::string("\x03\x00\x00\x05x", 5));
    {
        std::lock_guard g(owner.lock);
        // Id 0 goes to this peer although three others connected earlier: none of them was
        // reported or used up an id.
        EXPECT_EQ(owner.connects, std::vector<CRDPTRANSPORTID>{0});
    }
    close(rdp);
    EXPECT_TRUE(owner.WaitFor([&] { return owner.disconnects.size() == 1; }));
    close(silent);
}

TEST(Transport, IdleEventsAndCounters) {
    Owner owner;
    owner.timeoutMs = 200;
    std::string port = std::to_string(free_port());
    Running r(owner, port.c_str());
    int s = connect_to(r.t->Port());
    send(s, "\x03\x00\x00\x04", 4, 0);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.received[0].size() == 4; }));
    // Two idle events are awaited, which shows that the 200 ms timeout starts over after it has
    // fired.
    EXPECT_TRUE(owner.WaitFor([&] { return owner.idles >= 2; }));
    EXPECT_EQ(r.t->BytesReceived(0), 4u);
    EXPECT_EQ(r.t->Send(0, "abc", 3), 0);  // from a thread other than CRDP-IN
    char buf[3];
    EXPECT_EQ(recv(s, buf, 3, MSG_WAITALL), 3);
    EXPECT_EQ(r.t->BytesSent(0), 3u);
    EXPECT_EQ(r.t->BytesSentTotal(), 3u);
    close(s);
    EXPECT_TRUE(owner.WaitFor([&] { return owner.disconnects.size() == 1; }));
    EXPECT_EQ(r.t->BytesReceivedTotal(), 0u);  // only open connections are summed
    // The id was valid until the disconnect; a later Send on it is refused.
    EXPECT_EQ(r.t->Send(0, "x", 1), CRT_E_INVALID_PARAMETER);
}

// An fd_set usually covers descriptors 0 to 1023, so a loop built on select could not watch the
// sockets opened here.
TEST(Transport, DescriptorsAbove1023AreServed) {
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 1200) GTEST_SKIP() << "the descriptor limit is too low to test";
    rlimit raised = {std::min<rlim_t>(lim.rlim_max, 4096), lim.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
    // open returns the lowest free descriptor, so once 1100 is reached the lower ones are in use
    // and the sockets created afterwards, on both sides, get higher numbers.
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < 1100) fillers.push_back(open("/dev/null", O_RDONLY));
    {
        Owner owner;
        std::string port = std::to_string(free_port());
        Running r(owner, port.c_str());
        ASSERT_EQ(r.openRc, 0);
        int s = connect_to(r.t->Port());
        EXPECT_GT(s, 1023);
        send(s, "\x03\x00\x00\x04", 4, 0);
        EXPECT_TRUE(owner.WaitFor([&] { return owner.received[0].size() == 4; }));
        close(s);
        EXPECT_TRUE(owner.WaitFor([&] { return owner.disconnects.size() == 1; }));
    }
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(Transport, ConnectionsWithoutLogonAreDroppedAtTheirDeadline) {
    Owner owner;
    owner.logonTimeoutMs = 300;
    std::string port = std::to_string(free_port());
    Running r(owner, port.c_str());
    int user = connect_to(r.t->Port());
    // The byte 3 gets the connection reported to the owner, and the "L" makes TransportEvent call
    // LogonDone, which exempts id 0 from the 300 ms deadline.
    send(user, "\x03L", 2, 0);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.received[0].size() == 2; }));
    int silent = connect_to(r.t->Port());
    // Without an "L" this connection, id 1, stays before logon. Having sent its first byte, it is
    // known to the owner, so its drop arrives as a disconnect.
    send(silent, "\x03\x00", 2, 0);
    EXPECT_EQ(read_all(silent), "");  // closed by the server at its deadline
    close(silent);
    ASSERT_TRUE(owner.WaitFor([&] { return !owner.disconnects.empty(); }));
    {
        std::lock_guard g(owner.lock);
        EXPECT_EQ(owner.disconnects, std::vector<CRDPTRANSPORTID>{1});
    }
    EXPECT_EQ(r.t->DroppedBeforeLogon(), 1u);
    EXPECT_EQ(r.t->Send(0, "ok", 2), 0);  // the logged-on user stays
    char buf[2];
    EXPECT_EQ(recv(user, buf, 2, MSG_WAITALL), 2);
    close(user);
}

TEST(Transport, AFullSetOfPreLogonSlotsGivesTheOldestUp) {
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // Client and server ends live in this one process, so each connection costs two descriptors;
    // 64 more are left for everything else.
    if (lim.rlim_max < 2 * CRDPTCPTransport::kMaxPreLogon + 64) GTEST_SKIP() << "the descriptor limit is too low";
    rlimit raised = {std::min<rlim_t>(lim.rlim_max, 4096), lim.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
    {
        Owner owner;
        owner.logonTimeoutMs = 600000;  // only the cap drops here
        std::string port = std::to_string(free_port());
        Running r(owner, port.c_str());
        int oldest = connect_to(r.t->Port());
        send(oldest, "\x03", 1, 0);
        ASSERT_TRUE(owner.WaitFor([&] { return owner.connects.size() == 1; }));
        std::vector<int> silent;  // wait for their first byte
        // Starts at 1 because the oldest connection already holds a slot; together they fill
        // exactly kMaxPreLogon.
        for (size_t i = 1; i < CRDPTCPTransport::kMaxPreLogon; i++) silent.push_back(connect_to(r.t->Port()));

        int newer = connect_to(r.t->Port());  // the slots are full: the oldest connection goes
        send(newer, "\x03", 1, 0);
        EXPECT_EQ(read_all(oldest), "");
        ASSERT_TRUE(owner.WaitFor([&] { return owner.connects.size() == 2; }));
        int newest = connect_to(r.t->Port());  // then the oldest silent socket
        // With the oldest connection gone, the first silent socket is next in age, ahead of the
        // newer one that has already sent a byte.
        EXPECT_EQ(read_all(silent.front()), "");
        EXPECT_EQ(r.t->DroppedBeforeLogon(), 2u);
        ASSERT_TRUE(owner.WaitFor([&] { return !owner.disconnects.empty(); }));
        {
            std::lock_guard g(owner.lock);
            // Two connections were dropped but only id 0 is reported, since the silent socket
            // never sent the byte that would have announced it to the owner.
            EXPECT_EQ(owner.disconnects, std::vector<CRDPTRANSPORTID>{0});
        }
        for (int s : silent) close(s);
        // The client ends of the dropped connections are still open here and need closing too.
        for (int s : {oldest, newer, newest}) close(s);
    }
    setrlimit(RLIMIT_NOFILE, &lim);
}
