/*
 * Serves RDP clients over TCP and TLS from one poll loop: Open binds the sockets, Process listens
 * on them and loops until Stop sets a flag, then closes what is left. An accepted socket goes
 * through Accept into m_pending, ServePending looks at its first bytes, and AdmitConnection turns
 * it into a listed CRDPTCPConnection whose id the owner gets. The owner then calls Recv, Send,
 * TLSInit and TLSStart by that id, with TLSInit before TLSStart. m_listLock guards list changes
 * and lookups from other threads, m_tlsLock guards the use of TLS sessions, and reference counts
 * keep a connection alive while Send works on it.
 */
#include "tcp_crdp.h"
#include "lock.h"
#include "log.h"
#include "utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

struct CRDPTCPConnection {
    // The first reference belongs to the connection list and is dropped by CloseConnection;
    // FindAndRef adds one for the length of a Send.
    std::atomic<int32_t> refs{1};
    CRDPTCPConnection* next = nullptr;
    CRDPTCPConnection* prev = nullptr;
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> lastActivity{0};
    std::atomic<int32_t> id{CRDP_TRANSPORT_NIL};
    int sock = -1;
    int family = 0;
    std::atomic<bool> tlsActive{false};
    CRDPTLSContext* tls = nullptr;  // a reference to the context its session was made from
    CRTCRSSLSESSION tlsSession = nullptr;
    // Set anew in each pass of the poll loop: the session holds bytes already taken from the
    // socket, which poll cannot report.
    bool tlsPending = false;
    bool handshaking = false;
    uint64_t handshakeDeadline = 0;
    // Set by Send, possibly on another thread, and read by the poll loop, which does the closing.
    std::atomic<bool> broken{false};
    // The byte that ClassifyFirstBytes took from the socket is kept here, and the first Recv hands
    // it out ahead of anything newly read.
    bool hasPushedBack = false;
    uint8_t pushedBack = 0;
    // Copied from the pending socket, so that MakeRoomBeforeLogon can compare the ages of sockets
    // and connections by one count.
    uint64_t acceptSeq = 0;
    uint64_t logonDeadline = 0;
    bool loggedOn = false;
    bool evicted = false;  // its slot went to a newer connection; dropped in the next pass
};

// Where one of the server's TLS files stood when a context was built from it: the
// host's path and the file's identity, size and change times (stat follows links, as
// the load does). An empty path (the trusted roots are optional) names no file.
struct CRDPTLSFile {
    char* path = nullptr;
    bool found = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// The server's TLS context, shared by the sessions of every connection: a connection
// then costs a session, not a context, whose build reads, parses and checks the key
// and takes milliseconds of CRDP-IN. The transport holds one reference and each
// connection that took it another; the last one frees it.
struct CRDPTLSContext {
    std::atomic<int32_t> refs{1};
    CRTCRSSL ssl = nullptr;
    CRDPTLSFile files[CRDPTCPTransport::kTLSFileCount];
};

// A socket accepted but not yet known as RDP: it waits in the poll loop for its first
// byte (3 for RDP, "<" for a policy request) with a deadline of its own.
struct CRDPPendingSocket {
    // Accept fills in only the socket, family, sequence and times. The other fields, among them
    // got, replying, reply, sent and done, must start as zero, which the zeroing allocation
    // provides.
    int sock;
    int family;
    uint64_t acceptSeq;
    uint64_t acceptedAt;
    uint64_t deadline;
    uint8_t buf[23];
    uint32_t got;
    bool replying;
    char* reply;
    uint32_t replyLength;
    uint32_t sent;
    // Its socket is closed or has passed to a connection; the entry stays in m_pending until
    // Process sweeps it out after serving the sockets.
    bool done;
};

namespace {

constexpr char kPolicyRequest[23] = "<policy-file-request/>";  // with its terminating zero
// Listening sockets, pending sockets and open connections count together towards this limit.
constexpr int kMaxSockets = 1024;
constexpr int kSendWaitMs = 250;
// Connections the kernel queues for accept. A short queue overflows under a burst of
// connections, and every client whose SYN it drops waits a second or more to retry.
constexpr int kListenBacklog = SOMAXCONN;

// The property that names one TLS file, with the log formats for a failed query and a failed load.
// The order of kTLSFiles is that of the file indexes in BuildTLSContext: certificate 0, key 1,
// roots 2.
struct TLSFileText {
    const char* property;
    const char* queryFailed;
    const char* accessFailed;
};
const TLSFileText kTLSFiles[CRDPTCPTransport::kTLSFileCount] = {
    {"Property/Security/ServerCertificate", "CRDP: failed query the server certificate file: %Rrc\n",
     "CRDP: failed to access the server certificate file '%s': %Rrc\n"},
    {"Property/Security/ServerPrivateKey", "CRDP: failed to query the server PrivateKey file: %Rrc\n",
     "CRDP: failed to access the server PrivateKey file '%s': %Rrc\n"},
    {"Property/Security/CACertificate", "CRDP: failed to query the server CA certificates file: %Rrc\n",
     "CRDP: failed to access the server CA certificates file '%s': %Rrc\n"}};
// Two counters for each file: 2 * i counts failed queries and 2 * i + 1 failed loads, so a bad
// private key (i = 1) uses counter 3. Each message is logged at most 8 times in the life of the
// process.
std::atomic<uint32_t> s_tlsLogged[2 * CRDPTCPTransport::kTLSFileCount];

// A null or empty path, or a failed stat, leaves found false and the other fields as they were.
void tls_file_stat(CRDPTLSFile& f) {
    struct stat st{};
    f.found = f.path && *f.path && stat(f.path, &st) == 0;
    if (!f.found) return;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.modified = st.st_mtim;
    f.changed = st.st_ctim;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// True when every file is the one the context was built from. A named file that cannot
// be found never matches: the build then fails with its own log line.
bool tls_files_same(const CRDPTLSFile (&built)[CRDPTCPTransport::kTLSFileCount],
                    const CRDPTLSFile (&now)[CRDPTCPTransport::kTLSFileCount]) {
    for (int i = 0; i < CRDPTCPTransport::kTLSFileCount; i++) {
        const CRDPTLSFile &a = built[i], &b = now[i];
        bool aEmpty = !a.path || !*a.path, bEmpty = !b.path || !*b.path;
        if (aEmpty != bEmpty) return false;
        // Neither side names this file, so there is nothing to compare; this is how absent trusted
        // roots count as unchanged.
        if (aEmpty) continue;
        if (strcmp(a.path, b.path) != 0 || !a.found || !b.found) return false;
        // A file replaced by a rename shows up in the inode, and one rewritten in place with its
        // old size and modification time still shows up in the change time.
        if (a.dev != b.dev || a.ino != b.ino || a.size != b.size || !same_time(a.modified, b.modified) ||
            !same_time(a.changed, b.changed))
            return false;
    }
    return true;
}

// Accepts null. The explicit destructor call pairs with the placement new in BuildTLSContext,
// because the memory comes from the Crt allocator and not from operator new.
void tls_context_release(CRDPTLSContext* t) {
    if (!t || t->refs.fetch_sub(1) != 1) return;
    for (CRDPTLSFile& f : t->files) CrtMemFree(f.path);
    CrtCrSslRelease(t->ssl);
    t->~CRDPTLSContext();
    CrtMemFree(t);
}

// Runs when the last reference goes. The descriptor is closed only here: closed earlier, its
// number could be reused by a new socket while a Send on another thread still wrote to it.
void free_tls(CRDPTCPConnection* c) {
    if (c->sock >= 0) close(c->sock);
    CrtCrSslSessionRelease(c->tlsSession);
    tls_context_release(c->tls);
    c->~CRDPTCPConnection();
    CrtMemFree(c);
}

void release(CRDPTCPConnection* c) {
    if (c->refs.fetch_sub(1) == 1) free_tls(c);
}

// For sockets that have no CRDPTCPConnection; a connection is shut down first and closed later by
// free_tls.
void close_socket(int sock) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

}  // namespace

void tcpSetSocketBuffer(int sock, int option, int32_t wanted) {
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(sock, SOL_SOCKET, option, &current, &len) != 0 || current >= wanted) return;
    // Asks for less each time until the system agrees. With 32768 wanted and 16384 in place it
    // tries 32768, then 24576, and stops before 16384; the line after the loop then asks for the
    // current size.
    for (int32_t request = wanted; request > current; request -= 8192)
        if (setsockopt(sock, SOL_SOCKET, option, &request, sizeof request) == 0) return;
    setsockopt(sock, SOL_SOCKET, option, &current, sizeof current);
}

// Keeps its own copies of the three strings, which the destructor frees; owner is kept as a bare
// pointer and must outlive the transport.
CRDPTCPTransport::CRDPTCPTransport(CRDPTransportServer* owner, const char* bindAddress, uint16_t defaultPort,
                                   const char* portList, const char* altAddress)
    : m_owner(owner),
      m_defaultPort(defaultPort),
      m_idleTimeoutMs(owner->TransportTimeout()),
      m_logonTimeoutMs(owner->LogonTimeout()) {
    m_bindAddress = CrtStrDup(bindAddress);
    m_portList = CrtStrDup(portList);
    m_altAddress = CrtStrDup(altAddress);
}

int CRDPTCPTransport::Create(CRDPTCPTransport** out, CRDPTransportServer* owner, const char* bindAddress,
                             uint16_t defaultPort, const char* portList, const char* altAddress) {
    *out = new (std::nothrow) CRDPTCPTransport(owner, bindAddress, defaultPort, portList, altAddress);
    // On failure *out is null, so the caller has nothing to release.
    return *out ? 0 : CRT_E_NO_MEMORY;
}

// Connections should be gone by now, since Process closes them on its way out; any still listed
// are reported but not freed. Pending sockets and listeners are closed here if Process or Close
// has not done so.
CRDPTCPTransport::~CRDPTCPTransport() {
    if (m_connections) {
        CrtAssertFailed("the connection list is not empty");
        crdpLogRaw("CRDP: Not disconnected clients!\n");
    }
    for (CRDPPendingSocket* p : m_pending) {
        close_socket(p->sock);
        CrtMemFree(p->reply);
        CrtMemFree(p);
    }
    for (const Listener& l : m_listeners) close(l.sock);
    tls_context_release(m_tls);
    CrtMemFree(m_bindAddress);
    CrtMemFree(m_portList);
    CrtMemFree(m_altAddress);
    crdpLog("TCP server closed.\n");
}

// Binds without listening, so clients are turned away until Process runs. The first port in the
// range on which BindPort succeeds is taken and the rest are not tried; portRangeNext ends the
// search by returning 0.
int CRDPTCPTransport::Open() {
    if (!m_listLock.Valid() || !m_tlsLock.Valid()) return CRT_E_WRONG_STATE;
    if (!m_owner->IsInputThread()) return CRT_E_INVALID_STATE;
    if (m_altAddress) return CRT_E_NOT_SUPPORTED;
    CRDPPortRange range;
    portRangeInit(&range, m_portList, m_defaultPort);
    while (uint16_t port = portRangeNext(&range))
        if (BindPort(port) == 0) return 0;
    crdpLog("TCP server failed to bind to a port: default %d, range [%s]\n", m_defaultPort,
            m_portList ? m_portList : "");
    return CRDP_E_NO_PORT_BOUND;
}

// Succeeds when at least one address could be bound, so a host with only IPv4 still works. m_port
// and m_listeners change only on success, which lets Open go on to the next port after a failure.
int CRDPTCPTransport::BindPort(uint16_t port) {
    char service[8];
    snprintf(service, sizeof service, "%u", port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    // A null host together with AI_PASSIVE makes getaddrinfo return the wildcard addresses, so an
    // empty bind address means every interface.
    const char* host = m_bindAddress && *m_bindAddress ? m_bindAddress : nullptr;
    if (getaddrinfo(host, service, &hints, &results) != 0) return -1;
    int families = 0;
    std::vector<Listener> bound;
    for (addrinfo* ai = results; ai && bound.size() < size_t(kMaxSockets - 1); ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) continue;
        int on = 1;
        bool ok = setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
        // The buffers are sized before listen because accepted sockets inherit them from the
        // listening socket.
        tcpSetSocketBuffer(s, SO_SNDBUF, m_sendBufferSize);
        tcpSetSocketBuffer(s, SO_RCVBUF, m_recvBufferSize);
        // Without this an IPv6 wildcard socket can claim the IPv4 side of the port too, and the
        // separate IPv4 bind would conflict with it.
        if (ok && ai->ai_family == AF_INET6) ok = setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
        if (!ok || bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
            close(s);
            continue;
        }
        bound.push_back({s, ai->ai_family});
        // Bit 1 stands for IPv4 and bit 2 for IPv6, so 3 in the log line below means both.
        families |= ai->ai_family == AF_INET ? 1 : 2;
    }
    freeaddrinfo(results);
    if (bound.empty()) return -1;
    crdpLog("TCP server listening on port %RU16 (%s).\n", port,
            families == 3   ? "IPv4 and IPv6"
            : families == 1 ? "IPv4"
                            : "IPv6");
    m_port = port;
    m_listeners = std::move(bound);
    return 0;
}

// Only sets the flag. The poll loop does not sleep longer than 250 ms at a time, so it sees the
// flag soon without being woken.
void CRDPTCPTransport::Stop() { m_stop.store(true, std::memory_order_seq_cst); }

// Closes the listening sockets only; pending sockets and connections are left to Process.
void CRDPTCPTransport::Close() {
    if (!m_owner->IsInputThread()) return;
    for (const Listener& l : m_listeners) close(l.sock);
    m_listeners.clear();
}

// Runs on the calling thread until Stop is called. It refuses to start with nothing bound or with
// connections still open from an earlier run.
int CRDPTCPTransport::Process() {
    if (m_listeners.empty() || m_listeners.size() > size_t(kMaxSockets - 1) || m_open) return CRT_E_WRONG_STATE;
    for (size_t i = 0; i < m_listeners.size();) {
        if (listen(m_listeners[i].sock, kListenBacklog) == 0) {
            i++;
            continue;
        }
        close(m_listeners[i].sock);
        // The next listener slides into index i, so i is not advanced after an erase.
        m_listeners.erase(m_listeners.begin() + long(i));
    }
    if (m_listeners.empty()) return CRDP_E_NO_PORT_LISTENS;

    std::vector<pollfd> fds;
    std::vector<CRDPTCPConnection*> polled;
    while (!m_stop.load(std::memory_order_seq_cst)) {
        fds.clear();
        polled.clear();
        uint64_t now = CrtTimeMilliTS();
        // Caps the sleep even when no deadline is near, so that Stop, idle timeouts and a broken
        // flag set by another thread are noticed.
        uint64_t wake = now + 250;
        // The poll entries are laid out as listeners, then pending sockets, then connections. The
        // code after poll reads the results back in this order through the one index at, so both
        // sides must change together.
        for (const Listener& l : m_listeners) fds.push_back({l.sock, POLLIN, 0});
        for (CRDPPendingSocket* p : m_pending) {
            fds.push_back({p->sock, short(p->replying ? POLLOUT : POLLIN), 0});
            wake = std::min(wake, p->deadline);
        }
        bool dataPending = false;
        {
            CRDPLockGuard tls(m_tlsLock);
            for (CRDPTCPConnection* c = m_connections; c; c = c->next) {
                if (c->id.load() == CRDP_TRANSPORT_NIL) continue;
                // A TLS session can hold decrypted bytes from a record it has read already. The
                // socket then looks quiet to poll, and without this check those bytes would wait
                // until the client sent more.
                c->tlsPending = tls.Held() && c->tlsActive && !c->handshaking && c->tlsSession &&
                                CrtCrSslSessionPending(c->tlsSession) > 0;
                dataPending |= c->tlsPending || c->hasPushedBack;
                if (c->handshaking) wake = std::min(wake, c->handshakeDeadline);
                // An evicted connection sets the wake time to now, so that it is dropped in this
                // pass without a wait.
                if (!c->loggedOn) wake = std::min(wake, c->evicted ? now : c->logonDeadline);
                fds.push_back({c->sock, POLLIN, 0});
                polled.push_back(c);
            }
        }
        // Data already in memory makes poll return at once; the wake > now test keeps a deadline
        // in the past from becoming a huge unsigned difference.
        int timeout = dataPending || m_stop ? 0 : int(wake > now ? wake - now : 0);
        int rc = poll(fds.data(), fds.size(), timeout);
        if (m_stop.load(std::memory_order_seq_cst)) break;
        // With buffered data the pass goes on even after a failed poll: every revents was set to 0
        // beforehand, so only that data and the deadlines are acted on.
        if (rc < 0 && !dataPending) {
            CrtThreadSleep(10);
            continue;
        }
        now = CrtTimeMilliTS();
        size_t at = 0;
        std::vector<Listener> listeners = m_listeners;
        for (const Listener& l : listeners)
            if (fds[at++].revents & POLLIN) Accept(l.sock, l.family);
        // Accept may just have added sockets to m_pending that were not polled. With 2 listeners,
        // 3 pending sockets and 4 connections there are 9 entries, and 9 - 2 - 4 = 3 limits the
        // loop to the sockets that have a result; newer ones wait for the next pass.
        size_t pendingPolled = fds.size() - listeners.size() - polled.size();
        for (size_t i = 0; i < pendingPolled; i++) ServePending(*m_pending[i], fds[at++].revents, now);
        // Finished entries are removed only after the loop, because removing one inside it would
        // shift the rest away from their poll results.
        std::erase_if(m_pending, [](CRDPPendingSocket* p) {
            if (!p->done) return false;
            CrtMemFree(p->reply);
            CrtMemFree(p);
            return true;
        });
        for (CRDPTCPConnection* c : polled) {
            short revents = fds[at++].revents;
            CRDPTRANSPORTID id = c->id.load();
            if (id == CRDP_TRANSPORT_NIL) continue;
            if (!c->loggedOn && (c->evicted || now >= c->logonDeadline)) {
                DropBeforeLogon(c);
                continue;
            }
            // The owner gets no events during a handshake: the bytes arriving belong to the TLS
            // session and must not be read by Recv.
            if (c->handshaking) {
                if (revents || now >= c->handshakeDeadline) ContinueHandshake(c, now);
                continue;
            }
            uint32_t events = CRDP_TRANSPORT_EVENT_NONE;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) || c->tlsPending || c->hasPushedBack) {
                events = CRDP_TRANSPORT_EVENT_READ;
                c->lastActivity.exchange(now);
            } else if (now - c->lastActivity.load() >= m_idleTimeoutMs) {
                events = CRDP_TRANSPORT_EVENT_IDLE;
                // Restarting the clock here spaces idle events a whole timeout apart; otherwise
                // one would follow in every pass.
                c->lastActivity.exchange(now);
            }
            // Called in every pass, with CRDP_TRANSPORT_EVENT_NONE when nothing happened, so the
            // owner also gets a regular turn for each connection.
            int status = m_owner->TransportEvent(id, events);
            if (status < 0 || status == CRDP_DISCONNECT || c->broken.load()) CloseConnection(c);
        }
    }
    while (CRDPTCPConnection* c = m_connections) {
        // The owner hears of the shutdown while the id is still valid; CloseConnection then
        // unlinks the head, which moves the loop on.
        m_owner->TransportEvent(c->id.load(), CRDP_TRANSPORT_EVENT_SHUTDOWN);
        CloseConnection(c);
    }
    for (CRDPPendingSocket* p : m_pending) {
        close_socket(p->sock);
        CrtMemFree(p->reply);
        CrtMemFree(p);
    }
    m_pending.clear();
    return 0;
}

// Takes one connection per call; more waiting ones make the listener readable again in the next
// pass. The listener does not block, so a client that has gone by now just makes accept4 fail.
void CRDPTCPTransport::Accept(int listener, int family) {
    int s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return;
    int on = 1;
    // Sends small packets at once; otherwise they could be held back until earlier data is
    // acknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    size_t inUse = size_t(m_open) + m_pending.size() + m_listeners.size();
    auto* p = inUse < size_t(kMaxSockets)
                  ? static_cast<CRDPPendingSocket*>(CrtMemAllocZTag(sizeof(CRDPPendingSocket), CRT_MEM_TAG))
                  : nullptr;
    if (!p) {
        close_socket(s);
        return;
    }
    // Runs before the new socket joins m_pending, so the newcomer is not counted and cannot be
    // chosen as the one to go.
    MakeRoomBeforeLogon();
    p->sock = s;
    p->family = family;
    p->acceptSeq = ++m_accepted;
    p->acceptedAt = CrtTimeMilliTS();
    p->deadline = FirstBytesDeadline(*p, p->acceptedAt);
    m_pending.push_back(p);
}

// With every pre-logon slot taken, the oldest holder gives its slot up: a waiting
// socket is closed at once, a connection is marked and dropped by the poll loop, which
// may still hold it.
void CRDPTCPTransport::MakeRoomBeforeLogon() {
    size_t waiting = 0;
    CRDPPendingSocket* oldestSocket = nullptr;
    for (CRDPPendingSocket* p : m_pending) {
        if (p->done) continue;
        waiting++;
        if (!oldestSocket || p->acceptSeq < oldestSocket->acceptSeq) oldestSocket = p;
    }
    CRDPTCPConnection* oldest = nullptr;
    for (CRDPTCPConnection* c = m_connections; c; c = c->next) {
        // Evicted connections and finished sockets have given up their slots already; counting
        // them would drop a second holder for the same newcomer.
        if (c->loggedOn || c->evicted || c->id.load() == CRDP_TRANSPORT_NIL) continue;
        waiting++;
        if (!oldest || c->acceptSeq < oldest->acceptSeq) oldest = c;
    }
    // At 511 holders the newcomer takes the last slot; at 512 one holder goes and the total stays
    // at 512. Past this line there is at least one holder, so one of the two oldest pointers is
    // set.
    if (waiting < kMaxPreLogon) return;
    uint64_t dropped = m_droppedBeforeLogon.fetch_add(1) + 1;
    if (oldestSocket && (!oldest || oldestSocket->acceptSeq < oldest->acceptSeq)) {
        CRDP_LOG_LIMITED(
            16, "A connection waiting for its first byte was dropped for a newer one (%RU64 before logon so far).\n",
            dropped);
        close_socket(oldestSocket->sock);
        // The descriptor is closed from here on, and done makes ServePending leave it alone if it
        // was polled in this pass.
        oldestSocket->done = true;
        return;
    }
    oldest->evicted = true;
}

// A flood brings many of both kinds: each kind has its own share of log lines.
void CRDPTCPTransport::DropBeforeLogon(CRDPTCPConnection* c) {
    // An eviction was already counted by MakeRoomBeforeLogon, so only the missed deadline adds to
    // the counter here.
    if (c->evicted)
        CRDP_LOG_LIMITED(32,
                         "Connection %d dropped before logon: its slot went to a newer connection (%RU64 so far).\n",
                         c->id.load(), m_droppedBeforeLogon.load());
    else
        CRDP_LOG_LIMITED(32, "Connection %d dropped before logon: no logon in time (%RU64 so far).\n", c->id.load(),
                         m_droppedBeforeLogon.fetch_add(1) + 1);
    CloseConnection(c);
}

// Ends the logon deadline and frees the pre-logon slot. It looks the id up without the list lock,
// so it belongs on CRDP-IN; an id already closed is ignored.
void CRDPTCPTransport::LogonDone(CRDPTRANSPORTID id) {
    CRDPTCPConnection* c = Find(id);
    if (c) c->loggedOn = true;
}

// A socket waits for each piece of its first bytes for a while, and no longer than its
// logon deadline in all: a connection admitted after that would be dropped at once.
uint64_t CRDPTCPTransport::FirstBytesDeadline(const CRDPPendingSocket& p, uint64_t now) const {
    // For a logon timeout of 90000 ms and a socket accepted at 0, a piece arriving at 50000 gives
    // min(110000, 90000) = 90000.
    return std::min(now + kFirstByteTimeoutMs, p.acceptedAt + m_logonTimeoutMs);
}

// Moves one pending socket a step on: it sends more of the policy reply, or reads more first
// bytes, and then checks the deadline. When it sets done, the socket is closed or belongs to a
// connection.
void CRDPTCPTransport::ServePending(CRDPPendingSocket& p, short revents, uint64_t now) {
    if (p.done) return;  // gave its slot up to a newer socket
    if (p.replying && (revents & (POLLOUT | POLLHUP | POLLERR))) {
        ssize_t n = send(p.sock, p.reply + p.sent, p.replyLength - p.sent, MSG_NOSIGNAL);
        if (n > 0) {
            p.sent += uint32_t(n);
            p.deadline = FirstBytesDeadline(p, now);
        }
        // A full send buffer (EAGAIN) is no failure: the rest goes out at a later POLLOUT,
        // starting from sent.
        if (p.sent == p.replyLength || (n < 0 && errno != EAGAIN)) {
            close_socket(p.sock);
            p.done = true;
            return;
        }
    } else if (!p.replying && (revents & (POLLIN | POLLHUP | POLLERR))) {
        if (ClassifyFirstBytes(p)) {
            p.done = true;
            return;
        }
        p.deadline = FirstBytesDeadline(p, now);
    }
    if (now >= p.deadline) {
        close_socket(p.sock);
        p.done = true;
    }
}

// Reads what has arrived of the first bytes; true when the socket is dealt with.
bool CRDPTCPTransport::ClassifyFirstBytes(CRDPPendingSocket& p) {
    // The first read takes a single byte, so an RDP stream loses only what pushedBack can return.
    // After a "<" the next reads may take the other 22 of the 23 bytes.
    uint32_t want = p.got == 0 ? 1 : sizeof p.buf - p.got;
    ssize_t n = recv(p.sock, p.buf + p.got, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
        close_socket(p.sock);
        return true;
    }
    p.got += uint32_t(n);
    if (p.buf[0] == 3) {
        // AdmitConnection closes the socket itself if it fails, so its result makes no difference
        // here.
        AdmitConnection(p);
        return true;
    }
    if (p.buf[0] != '<') {
        close_socket(p.sock);
        return true;
    }
    // The request may arrive in pieces; the socket stays pending, and each piece renews its
    // deadline.
    if (p.got < sizeof p.buf) return false;
    if (memcmp(p.buf, kPolicyRequest, sizeof kPolicyRequest) != 0) {
        close_socket(p.sock);
        return true;
    }
    p.reply = CrtStrAPrintf(
        "<?xml version=\"1.0\"?><!DOCTYPE cross-domain-policy SYSTEM \"/xml/dtds/cross-domain-policy.dtd\">"
        "<cross-domain-policy>   <allow-access-from domain=\"*\" to-ports=\"%d\" /></cross-domain-policy>",
        int(m_port));
    if (!p.reply) {
        close_socket(p.sock);
        return true;
    }
    p.replyLength = uint32_t(strlen(p.reply)) + 1;  // the reply ends with its zero byte
    // Returning false keeps the entry in m_pending, where the poll loop now waits for POLLOUT and
    // not for input.
    p.replying = true;
    return false;
}

// Takes over the socket in every case: it ends up in a listed connection or is closed, and the
// caller must not touch it again.
int CRDPTCPTransport::AdmitConnection(CRDPPendingSocket& p) {
    void* mem = CrtMemAllocZTag(sizeof(CRDPTCPConnection), CRT_MEM_TAG);
    if (!mem) {
        close_socket(p.sock);
        return CRT_E_NO_MEMORY;
    }
    auto* c = new (mem) CRDPTCPConnection();
    // Ids start at 0, as m_lastId begins at -1, and go back to 0 after INT32_MAX, so the signed
    // count does not overflow.
    m_lastId = m_lastId == INT32_MAX ? 0 : m_lastId + 1;
    CRDPTRANSPORTID id = m_lastId;
    c->id = id;
    c->sock = p.sock;
    c->family = p.family;
    c->lastActivity = CrtTimeMilliTS();
    c->acceptSeq = p.acceptSeq;
    // Counted from the accept, so time spent waiting for the first byte comes out of the logon
    // time.
    c->logonDeadline = p.acceptedAt + m_logonTimeoutMs;
    c->hasPushedBack = true;
    c->pushedBack = p.buf[0];
    // The connection is not listed yet, so Find does not know the id during this call. A refusal
    // from the owner can then be undone by dropping the only reference.
    int rc = m_owner->TransportConnect(id);
    if (rc < 0) {
        shutdown(c->sock, SHUT_RDWR);
        release(c);
        return rc;
    }
    {
        CRDPLockGuard lock(m_listLock);
        if (!lock.Held()) {
            m_owner->TransportDisconnect(id);
            shutdown(c->sock, SHUT_RDWR);
            release(c);
            return CRT_E_NOT_SUPPORTED;
        }
        // New connections go to the head of the list; the lock keeps lookups on other threads from
        // seeing half-set links.
        c->next = m_connections;
        if (m_connections) m_connections->prev = c;
        m_connections = c;
    }
    crdpLog("Connection opened (IPv%s): %d\n", p.family == AF_INET6 ? "6" : "4", id);
    m_open++;
    return rc;
}

// The order matters: shutdown wakes a Send waiting on the socket, unlinking stops new lookups, the
// owner is then told, and the list's reference goes last. A Send still at work keeps the object
// and its descriptor until it is done.
void CRDPTCPTransport::CloseConnection(CRDPTCPConnection* c) {
    CRDPTRANSPORTID id = c->id.load();
    crdpLog("Connection closed: %d\n", id);
    shutdown(c->sock, SHUT_RDWR);
    {
        CRDPLockGuard lock(m_listLock);
        if (!lock.Held()) return;  // left listed: never freed, but never used again either
        if (c->prev) c->prev->next = c->next;
        if (c->next) c->next->prev = c->prev;
        if (m_connections == c) m_connections = c->next;
        c->next = c->prev = nullptr;
    }
    m_owner->TransportDisconnect(id);
    c->id = CRDP_TRANSPORT_NIL;
    release(c);
    m_open--;
}

// Takes no lock: the caller must be on CRDP-IN, where the list is changed, or hold m_listLock.
CRDPTCPConnection* CRDPTCPTransport::Find(CRDPTRANSPORTID id) {
    for (CRDPTCPConnection* c = m_connections; c; c = c->next)
        if (c->id.load() == id) return c;
    return nullptr;
}

// The caller must pass the result to release. CRDP-IN can skip the lock because the list does not
// change under it; other threads must take the reference before letting the lock go, or the
// connection could be freed in between.
CRDPTCPConnection* CRDPTCPTransport::FindAndRef(CRDPTRANSPORTID id) {
    if (m_owner->IsInputThread()) {
        CRDPTCPConnection* c = Find(id);
        if (c) c->refs.fetch_add(1);
        return c;
    }
    CRDPLockGuard lock(m_listLock);
    if (!lock.Held()) return nullptr;
    CRDPTCPConnection* c = Find(id);
    if (c) c->refs.fetch_add(1);
    return c;
}

// A result of 0 with *cbRead at 0 means nothing is available now; the end of the stream and read
// errors give CRDP_DISCONNECT, on which the poll loop closes the connection if the owner passes it
// on.
int CRDPTCPTransport::Recv(CRDPTRANSPORTID id, void* buf, uint32_t cb, uint32_t* cbRead) {
    *cbRead = 0;
    CRDPTCPConnection* c = Find(id);
    if (!c) return CRT_E_INVALID_PARAMETER;
    if (cb == 0) return 0;
    // Comes before the TLS and socket branches and returns this one byte alone, however large the
    // buffer, so the stream keeps its order.
    if (c->hasPushedBack) {
        c->hasPushedBack = false;
        *static_cast<uint8_t*>(buf) = c->pushedBack;
        *cbRead = 1;
        c->bytesReceived += 1;
        return 0;
    }
    size_t n = 0;
    if (c->tlsActive) {
        // Send may use the same session from another thread, so each read holds the lock.
        CRDPLockGuard tls(m_tlsLock);
        if (!tls.Held()) return CRDP_DISCONNECT;
        int rc = CrtCrSslSessionRead(c->tlsSession, buf, cb, &n);
        // Part of a record: the rest arrives later and the poll loop reads again.
        if (rc == CRT_E_TRY_AGAIN) return 0;
        if (rc < 0 || n == 0) {
            CRDP_LOG_RAW_LIMITED(16, "CRDP: CrtCrSslSessionRead failed (%Rrc).\n", rc);
            return CRDP_DISCONNECT;
        }
    } else {
        ssize_t got = recv(c->sock, buf, cb, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        if (got < 0) {
            crdpLogDetail("CRDP: TCP: %s result code %d\n", "recv", errno);
            return CRDP_DISCONNECT;
        }
        if (got == 0) return CRDP_DISCONNECT;
        n = size_t(got);
    }
    *cbRead = uint32_t(n);
    c->bytesReceived += n;
    return 0;
}

// Returns as poll does: above 0 when ready, 0 on a timeout, below 0 on an error.
int CRDPTCPTransport::WaitSocket(int sock, short events, int ms) {
    pollfd fd{sock, events, 0};
    return poll(&fd, 1, ms);
}

// An error also returns 0 and leaves *written at 0: Send sees no progress, waits for the socket
// and counts a retry. MSG_NOSIGNAL turns a write to a closed peer into an error code, where a
// signal could end the process.
int CRDPTCPTransport::SendPlain(CRDPTCPConnection* c, const uint8_t* data, uint32_t cb, uint32_t* written) {
    ssize_t n = send(c->sock, data, cb, MSG_NOSIGNAL);
    if (n < 0) {
        crdpLogDetail("CRDP: TCP: %s result code %d\n", "send", errno);
        return 0;
    }
    *written = uint32_t(n);
    return 0;
}

// Holds the TLS lock for one write only. Send waits for the socket after it is released, so a slow
// client does not block the sessions of others.
int CRDPTCPTransport::SendTLS(CRDPTCPConnection* c, const uint8_t* data, uint32_t cb, uint32_t* written) {
    CRDPLockGuard tls(m_tlsLock);
    if (!tls.Held()) {
        CRDP_LOG_RAW_LIMITED(16, "CRDP: CrtCrSslSessionWrite lock failed.\n");
        return CRT_E_NOT_SUPPORTED;
    }
    size_t n = 0;
    int rc = CrtCrSslSessionWrite(c->tlsSession, data, cb, &n);
    if (rc == CRT_E_TRY_AGAIN) return 0;
    if (rc < 0) {
        CRDP_LOG_RAW_LIMITED(16, "CRDP: CrtCrSslSessionWrite failed: %Rrc\n", rc);
        return rc;
    }
    *written = uint32_t(n);
    return 0;
}

// Blocks the caller until all bytes are written or it gives up. retries counts attempts in a row
// without progress and goes back to 0 whenever bytes get through, so a slow but moving client is
// not cut off.
int CRDPTCPTransport::Send(CRDPTRANSPORTID id, const void* data, uint32_t cb) {
    CRDPTCPConnection* c = FindAndRef(id);
    if (!c) return CRT_E_INVALID_PARAMETER;
    auto* p = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    int retries = 0;
    int rc = 0;
    while (done < cb) {
        uint32_t written = 0;
        rc = c->tlsActive ? SendTLS(c, p + done, cb - done, &written) : SendPlain(c, p + done, cb - done, &written);
        if (rc < 0) {
            // The connection is only marked: this may be another thread, and closing is left to
            // the poll loop.
            c->broken = true;
            break;
        }
        if (written) {
            c->bytesSent += written;
            done += written;
            retries = 0;
            continue;
        }
        if (retries >= 32) {
            crdpLog("TCP server can't send data.\n");
            rc = CRT_E_NOT_SUPPORTED;
            break;
        }
        // Writability only: waiting for input as well returns at once while the client's
        // own packets wait to be read, and a large picture then used up every retry.
        int ready = WaitSocket(c->sock, POLLOUT, kSendWaitMs);
        // Waits with retries 0 to 6 may time out, and the eighth timeout in a row ends the send,
        // after about 8 * 250 ms = 2 seconds.
        if (ready < 0 || (ready == 0 && retries >= 7)) {
            crdpLog("TCP server failed to send data to the client!!!\n");
            shutdown(c->sock, SHUT_RDWR);
            c->broken.store(true, std::memory_order_seq_cst);
            rc = CRT_E_NOT_SUPPORTED;
            break;
        }
        // During a server shutdown the patience is shorter: the sixth wait without progress is the
        // last.
        if (m_owner->IsShutdown() && retries >= 5) {
            crdpLog("TCP server shutdown while sending data.\n");
            rc = CRT_E_NOT_SUPPORTED;
            break;
        }
        retries++;
    }
    if (rc >= 0) c->lastActivity.exchange(CrtTimeMilliTS());
    release(c);
    return rc < 0 ? rc : 0;
}

// The context is built again only when the host names other files or a file changed
// since it was built, so that a renewed certificate serves the next connection.
int CRDPTCPTransport::TLSInit(CRDPTRANSPORTID id) {
    CRDPTCPConnection* c = Find(id);
    if (!c) return CRT_E_NOT_SUPPORTED;
    CRDPTLSFile files[kTLSFileCount];
    int rc = QueryTLSFiles(files);
    if (rc >= 0 && !(m_tls && tls_files_same(m_tls->files, files))) rc = BuildTLSContext(files);
    // Paths that moved into a new context are null by now, so this frees only those still owned
    // here, on success and failure alike.
    for (CRDPTLSFile& f : files) CrtMemFree(f.path);
    if (rc < 0) return rc;
    tls_context_release(c->tls);
    m_tls->refs.fetch_add(1);
    c->tls = m_tls;
    c->tlsSession = nullptr;
    return 0;
}

int CRDPTCPTransport::QueryTLSFiles(CRDPTLSFile (&files)[kTLSFileCount]) {
    for (int i = 0; i < kTLSFileCount; i++) {
        int rc = m_owner->QueryProperty(kTLSFiles[i].property, &files[i].path, nullptr);
        if (rc < 0) {
            if (s_tlsLogged[2 * i].fetch_add(1) < 8) crdpLogRaw(kTLSFiles[i].queryFailed, rc);
            return rc;
        }
        // The state is taken before the file is loaded: if the file changes in between, the next
        // comparison finds a difference and the context is built again.
        tls_file_stat(files[i]);
    }
    return 0;
}

// Builds a context from the files and makes it the shared one; the paths move into it.
// A failure leaves no shared context: the next connection tries the files again.
int CRDPTCPTransport::BuildTLSContext(CRDPTLSFile (&files)[kTLSFileCount]) {
    // Drops only the transport's reference; sessions made from the old context go on working.
    tls_context_release(m_tls);
    m_tls = nullptr;
    CRTCRSSL ssl = nullptr;
    int rc = CrtCrSslCreate(&ssl, CRT_CRSSL_FLAGS_SERVER);
    if (rc < 0) {
        CrtAssertFailed("TLS set-up failed: %d", rc);
        return rc;
    }
    // Stops at the first file that fails, and logs that one. The roots are loaded only if a path
    // is given.
    for (int i = 0; i < kTLSFileCount && rc >= 0; i++) {
        const char* path = files[i].path;
        if (i == 0) rc = CrtCrSslSetCertificateFile(ssl, path, CRT_CRSSL_FILE_PEM);
        if (i == 1) rc = CrtCrSslSetPrivateKeyFile(ssl, path, CRT_CRSSL_FILE_PEM);
        if (i == 2 && path && *path) rc = CrtCrSslLoadTrustedRootCerts(ssl, path, nullptr);
        if (rc < 0 && s_tlsLogged[2 * i + 1].fetch_add(1) < 8) crdpLogRaw(kTLSFiles[i].accessFailed, path, rc);
    }
    if (rc >= 0) rc = CrtCrSslSetNoPeerVerify(ssl);
    void* mem = rc >= 0 ? CrtMemAllocZTag(sizeof(CRDPTLSContext), CRT_MEM_TAG) : nullptr;
    if (rc >= 0 && !mem) rc = CRT_E_NO_MEMORY;
    if (rc < 0) {
        CrtCrSslRelease(ssl);
        return rc;
    }
    m_tls = new (mem) CRDPTLSContext();
    m_tls->ssl = ssl;
    for (int i = 0; i < kTLSFileCount; i++) {
        m_tls->files[i] = files[i];
        // The struct copy shares the path pointer, so it is cleared here; otherwise TLSInit would
        // free a string that the context still uses.
        files[i].path = nullptr;
    }
    return 0;
}

// Needs a successful TLSInit first. On failure the context reference is given back, so another try
// must begin with TLSInit.
int CRDPTCPTransport::TLSStart(CRDPTRANSPORTID id) {
    CRDPTCPConnection* c = Find(id);
    if (!c || !c->tls) return CRT_E_NOT_SUPPORTED;
    int rc = CrtCrSslCreateSessionForNativeSocket(c->tls->ssl, c->sock, 0, &c->tlsSession);
    if (rc < 0) {
        crdpLog("Failed to establish a TLS connection (%Rrc).\n", rc);
        tls_context_release(c->tls);
        c->tls = nullptr;
        return rc;
    }
    // The handshake goes on in the poll loop with its own deadline; the owner hears of
    // the connection again once it is done.
    c->tlsActive = true;
    c->handshaking = true;
    c->handshakeDeadline = CrtTimeMilliTS() + kHandshakeTimeoutMs;
    return 0;
}

// Called when the socket has an event or the deadline has passed. It takes the handshake one step
// further, and may close c, so the caller must not use c afterwards.
void CRDPTCPTransport::ContinueHandshake(CRDPTCPConnection* c, uint64_t now) {
    int rc;
    {
        CRDPLockGuard tls(m_tlsLock);
        rc = tls.Held() ? CrtCrSslSessionAccept(c->tlsSession, 0) : CRT_E_SEM_DESTROYED;
    }
    // Wanting more data is normal before the deadline; after it, the same result becomes a timeout
    // and closes the connection.
    if (rc == CRT_E_TRY_AGAIN && now < c->handshakeDeadline) return;
    if (rc == CRT_E_TRY_AGAIN) rc = CRT_E_TIMEOUT;
    if (rc < 0) {
        crdpLog("Failed to establish a TLS connection (%Rrc).\n", rc);
        CloseConnection(c);
        return;
    }
    c->handshaking = false;
    // Starts the idle time afresh, so that the length of the handshake does not count towards it.
    c->lastActivity.exchange(now);
    char text[512];
    CrtCrSslSessionGetVersion(c->tlsSession, text, sizeof text);
    crdpLog("Using TLS connection. Protocol: %s\n", text);
    if (CrtCrSslSessionQueryCertIssuer(c->tlsSession, text, sizeof text) >= 0)
        crdpLog("Server certificate: [%s]\n", text);
}

// Takes the list lock and so works from any thread; an unknown id, or a lock that cannot be taken,
// gives 0.
uint64_t CRDPTCPTransport::BytesReceived(CRDPTRANSPORTID id) {
    CRDPLockGuard lock(m_listLock);
    CRDPTCPConnection* c = lock.Held() ? Find(id) : nullptr;
    return c ? c->bytesReceived.load() : 0;
}

uint64_t CRDPTCPTransport::BytesSent(CRDPTRANSPORTID id) {
    CRDPLockGuard lock(m_listLock);
    CRDPTCPConnection* c = lock.Held() ? Find(id) : nullptr;
    return c ? c->bytesSent.load() : 0;
}

// Adds up listed connections only. Closing one takes its bytes out of the sum, so the totals can
// go down from one call to the next.
uint64_t CRDPTCPTransport::SumOpen(bool sent) {
    CRDPLockGuard lock(m_listLock);
    uint64_t sum = 0;
    if (!lock.Held()) return 0;
    for (CRDPTCPConnection* c = m_connections; c; c = c->next)
        sum += sent ? c->bytesSent.load() : c->bytesReceived.load();
    return sum;
}

uint64_t CRDPTCPTransport::BytesReceivedTotal() { return SumOpen(false); }
uint64_t CRDPTCPTransport::BytesSentTotal() { return SumOpen(true); }
