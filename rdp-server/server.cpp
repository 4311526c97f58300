// The server object: construction from the host's tables, start-up of the worker
// threads, the host-facing operations (enable, resize, update completion, disconnect,
// information, interfaces), property queries and notices, the transport callbacks and
// input translation on CRDP-IN, the CRDP-OUT thread (queued events, display updates
// from the shadow buffer, the flush pace of the clients' streams, audio and video
// deadlines), and destruction.
#include "server.h"

#include "crdpclient.h"
#include "clipboard.h"
#include "bmpcomp.h"
#include "crdpdmap.h"
#include "image.h"
#include "lock.h"
#include "log.h"
#include "pixels.h"
#include "shadowbuffer.h"
#include "tcp_crdp.h"
#include "utils.h"
#include "vhstat.h"
#include "videohandler.h"
#include "wire.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The record lives in StartThread's frame, and the new thread receives a pointer to it. Once the
// thread has signalled, the starter may return, so the thread must not touch the record after
// SignalThreadStarted.
struct StartRecord {
    int status;
    CRDPServer* server;
};

// Bounds the wait for a thread to report its start and, in Stop and StartThread, the wait for one
// to end.
constexpr uint32_t kThreadStartWaitMs = 60000;

}  // namespace

CRDPServer::CRDPServer(uint64_t version, const CRDECallbacks* callbacks, void* hostCtx) {
    // A host that states a version below 3 has a table that ends before AudioInputEvent; copying
    // the full size would read past its end.
    size_t cb = version >= 3 ? sizeof(CRDECallbacks) : offsetof(CRDECallbacks, AudioInputEvent);
    memcpy(&m_callbackCopy, callbacks, cb);
    // Callbacks are reached through this pointer, which the destructor clears, so code that calls
    // the host tests both the pointer and the entry it wants.
    m_callbacks = &m_callbackCopy;
    m_hostCtx = hostCtx;
    m_pointers.Init();
    m_keyboardExt = CrtEnvExist("CORV_CRDP_KEYBOARD_EXT") || CrtEnvExist("CRDP_KEYBOARD_EXT");
}

CRDPServer::~CRDPServer() {
    // Has to come first: the notice travels through the host's table, which is given up further
    // down.
    ReportPort(-1);
    // The clients' contexts are released while CRDP-IN can still receive the answers.
    m_scard.Shutdown(m_inputThread.load() != nullptr);
    // Both threads are waited for here, before the objects and events they use are torn down
    // below.
    Stop();
    // The transport closes while the host's tables are still there to call back.
    m_transport.reset();
    m_tsmf.Shutdown();
    // From here on SendNotice and the other host calls find no table and return without reaching
    // the host.
    m_callbacks = nullptr;
    m_hostCtx = nullptr;
    m_video.reset();
    m_shadow.ResetAll();
    m_shadow.Uninit();
    CrtSemEventDestroy(m_inputEvent);
    CrtSemEventMultiDestroy(m_outputEvent);
    m_pointers.FreeAll();
}

CRDPTransport* CRDPServer::Transport() const { return m_transport.get(); }

// The number goes to the host as a 4-byte record and stays in m_portInUse. 0 reports a failed
// start, -1 the end of the server, and EnableConnections reports the port that the transport
// opened.
void CRDPServer::ReportPort(int32_t port) {
    m_portInUse = port;
    SendNotice(CRDE_NOTICE_PORT, &port, sizeof port);
}

// On failure the members made so far stay where they are; the destructor releases them.
int CRDPServer::Start() {
    int rc = Initialize();
    if (rc < 0) ReportPort(0);
    return rc;
}

// Builds things in the order of their use: events, screen count, shadow buffer, properties,
// transport, and the threads last, because these start using the rest at once. A negative return
// can leave the server half built.
int CRDPServer::Initialize() {
    VHStat* stat = nullptr;
    int rc = VHStat::Create(&stat, 1);
    // Ownership is taken before rc is looked at, so an object stored by a failing Create is
    // released too. The transport below is handled in the same way.
    m_stat.reset(stat);
    if (rc < 0) {
        crdpLog("Statistics not created %Rrc.\n", rc);
        return rc;
    }
    crdpLog("Statistics created: [%s], enabled: %d.\n", m_stat->Name(), crdpLogEnabled(CRDP_LOG_STAT) ? 1 : 0);

    // The lock is made along with the object, where no status can be returned, so its failure is
    // noticed here.
    if (!m_lock.Valid()) return CRT_E_NO_MEMORY;
    if ((rc = CrtSemEventCreate(&m_inputEvent)) < 0) return rc;
    if ((rc = CrtSemEventMultiCreate(&m_outputEvent)) < 0) return rc;

    // The host writes straight into m_screenCount. With no cbOut the query succeeds only if the
    // answer is exactly 4 bytes long.
    void* value = &m_screenCount;
    if ((rc = QueryPropertyCode(CRDE_PROP_MONITOR_COUNT, &value, 4, nullptr)) < 0) return rc;
    rc = m_shadow.Init(m_screenCount, this);
    if (rc < 0) {
        crdpLog("Failed to initialize the shadow buffer, rc = %Rrc\n", rc);
        return rc;
    }

    // Video is optional: a failed query counts as off, and the environment variable turns it on
    // whatever the host answers.
    uint32_t video = 0;
    value = &video;
    int rcVideo = QueryPropertyCode(CRDE_PROP_VIDEO_ENABLED, &value, 4, nullptr);
    if ((rcVideo >= 0 && video) || CrtEnvExist("CORV_CRDP_VIDEO")) VideoInit();

    // One record per screen. They start zeroed, so the first ResizeDisplay sees a real framebuffer
    // as a change and sizes the shadow buffer.
    m_framebuffers.reset(
        static_cast<CRDPFramebuffer*>(CrtMemAllocZTag(sizeof(CRDPFramebuffer) * m_screenCount, CRT_MEM_TAG)));
    if (!m_framebuffers) return CRT_E_NO_MEMORY;

    void* text = nullptr;
    uint32_t cb = 0;
    // A null pointer makes QueryPropertyCode allocate the text, which m_altAddress then owns. This
    // property may be missing; the address then stays null.
    if (QueryPropertyCode(CRDE_PROP_ALT_ADDRESS, &text, 0, &cb) >= 0) m_altAddress.reset(static_cast<char*>(text));

    value = &m_defaultPort;
    if ((rc = QueryPropertyCode(CRDE_PROP_TCP_PORT, &value, 4, nullptr)) < 0) return rc;
    // A host that answers 0 gets the standard RDP port.
    if (m_defaultPort == 0) m_defaultPort = 3389;

    text = nullptr;
    // The query itself must succeed, but an empty answer is accepted and leaves the bind address
    // null.
    if ((rc = QueryPropertyCode(CRDE_PROP_TCP_ADDRESS, &text, 0, &cb)) < 0) return rc;
    m_bindAddress.reset(static_cast<char*>(text));

    char* ports = nullptr;
    if (QueryPropertyString("Property/TCP/Ports", &ports, nullptr) >= 0) m_portList.reset(ports);

    CRDPTCPTransport* transport = nullptr;
    rc = CRDPTCPTransport::Create(&transport, this, m_bindAddress.get(), uint16_t(m_defaultPort), m_portList.get(),
                                  m_altAddress.get());
    m_transport.reset(transport);
    if (rc < 0) return rc;

    CRTTHREAD handle = nullptr;
    // CRDP-IN opens the transport before it reports back, so a port that cannot be opened makes
    // Start fail here.
    rc = StartThread(&handle, InputThreadProc, "CRDP-IN");
    if (rc < 0) return rc;
    m_inputThread = handle;
    handle = nullptr;
    rc = StartThread(&handle, OutputThreadProc, "CRDP-OUT");
    if (rc < 0) {
        // CRDP-IN is already running at this point and has to be ended before the failure is
        // returned.
        Stop();
        return rc;
    }
    m_outputThread = handle;
    // StartThread's success code, CRDP_THREAD_STARTED, is not passed on; callers get 0.
    return 0;
}

// The server goes on without video when the handler cannot be made.
int CRDPServer::VideoInit() {
    VideoHandler* video = nullptr;
    int rc = videoHandlerCreate(this, m_clients, &video);
    if (rc < 0) {
        crdpLog("Failed to initialize video channel: %Rrc.\n", rc);
        return rc;
    }
    m_video.reset(video);
    m_shadow.SetVideoHandler(video);
    crdpLog("Video channel initialized successfully.\n");
    return 0;
}

// Creates the thread, sleeps until it signals, then reads the outcome from the record.
// CRDP_THREAD_STARTED is the one result that means a running thread and a valid *handle.
int CRDPServer::StartThread(CRTTHREAD* handle, PFNCRTTHREAD proc, const char* name) {
    StartRecord record{0, this};
    CRTTHREAD thread = nullptr;
    int rc = CrtThreadCreate(&thread, proc, &record, 0, CRT_THREAD_TYPE_IO, CRT_THREAD_FLAGS_WAITABLE, name);
    if (rc >= 0) {
        // The thread's own status counts only when the wait succeeded; otherwise the error of the
        // wait is kept.
        rc = CrtThreadUserWait(thread, kThreadStartWaitMs);
        if (rc >= 0) rc = record.status;
    }
    if (rc == CRDP_THREAD_STARTED) {
        *handle = thread;
        return rc;
    }
    // The thread is waitable, so one that gave up during its start still has to be collected.
    if (thread) CrtThreadWait(thread, kThreadStartWaitMs, nullptr);
    if (rc < 0) crdpLog("Failed to start %s thread, rc = %Rrc\n", name, rc);
    return rc;
}

// The status must be stored before the signal, because the starter reads it as soon as it wakes.
// Any result that is not negative becomes CRDP_THREAD_STARTED, so a plain 0 from the thread counts
// as started.
void CRDPServer::SignalThreadStarted(void* record, int status) {
    auto* r = static_cast<StartRecord*>(record);
    r->status = status >= 0 ? CRDP_THREAD_STARTED : status;
    CrtThreadUserSignal(CrtThreadSelf());
}

int CRDPServer::InputThreadProc(CRTTHREAD self, void* user) {
    auto* record = static_cast<StartRecord*>(user);
    // The record can still be read here, since the starter waits until the thread signals.
    return record->server->InputThread(self, record);
}

int CRDPServer::OutputThreadProc(CRTTHREAD self, void* user) {
    auto* record = static_cast<StartRecord*>(user);
    return record->server->OutputThread(self, record);
}

bool CRDPServer::IsOutputThread() {
    CRTTHREAD self = CrtThreadSelf();
    // Without the test of self, a thread that has no runtime handle would match while
    // m_outputThread is null, before the start or after Stop.
    return self && self == m_outputThread.load();
}

bool CRDPServer::IsInputThread() {
    CRTTHREAD self = CrtThreadSelf();
    return self && self == m_inputThread.load();
}

int CRDPServer::InputThread(CRTTHREAD self, void* startRecord) {
    // The handle is known here before the starter stores it, so IsInputThread holds
    // from the first transport call on. It stays set after the thread ends, for Stop
    // to collect the thread.
    m_inputThread = self;
    int rc = m_transport->Open();
    if (rc < 0) {
        // StartThread collects a thread that failed to start; a handle left here would make Stop
        // wait for it a second time.
        m_inputThread = nullptr;
        SignalThreadStarted(startRecord, rc);
        return rc;
    }
    // Kept for EnableConnections, which tells the host; nothing is reported from this thread.
    m_portInUse = m_transport->Port();
    SignalThreadStarted(startRecord, 0);
    while (!IsShutdown()) {
        // While connections are disabled the thread sleeps on its event. EnableConnections and
        // Stop signal it, so the 15 seconds are only an upper bound.
        if (m_connectionsEnabled.load())
            rc = m_transport->Process();
        else
            rc = CrtSemEventWaitNoResume(m_inputEvent, 15000);
        // Timeouts and interruptions are normal ends of a wait. Any other error is followed by a
        // pause of 50 ms, so that a transport failing at once does not keep the thread spinning;
        // the plain sleep steps in when the event wait fails as well.
        if (rc < 0 && rc != CRT_E_TIMEOUT && rc != CRT_E_INTERRUPTED) {
            int rcWait = CrtSemEventWaitNoResume(m_inputEvent, 50);
            if (rcWait < 0 && rcWait != CRT_E_TIMEOUT && !IsShutdown()) CrtThreadSleep(50);
        }
    }
    // The transport is closed on the thread that opened it.
    m_transport->Close();
    return rc;
}

// Can run with either thread missing and can run twice, as when a failed start is followed by the
// destructor: a null handle is skipped, and a handle is cleared once its thread has been
// collected.
void CRDPServer::Stop() {
    // Set before the threads are woken, since a thread that woke and still saw the flag clear
    // would go back to waiting. PostOutput also refuses new events from here on.
    m_shutdown.store(true, std::memory_order_release);
    uint32_t id = 0;
    while (CRDPClientHandle client = m_clients.NextLocked(&id, CRDP_CONTEXT_INPUT)) {
        client->RequestFlags(CRDP_REQUEST_DISCONNECT);
    }
    // CRDP-OUT ends first, while the transport it sends through is still running; only then is the
    // transport stopped and CRDP-IN collected.
    if (CRTTHREAD out = m_outputThread.load()) {
        CrtSemEventMultiSignal(m_outputEvent);
        int rc = CrtThreadWait(out, kThreadStartWaitMs, nullptr);
        // After a failed wait the handle stays set, so a later Stop tries again.
        if (rc < 0)
            crdpLog("Failed to stop the CRDP output thread rc = %Rrc!!!\n", rc);
        else
            m_outputThread = nullptr;
    }
    if (m_transport) m_transport->Stop();
    if (CRTTHREAD in = m_inputThread.load()) {
        CrtSemEventSignal(m_inputEvent);
        int rc = CrtThreadWait(in, kThreadStartWaitMs, nullptr);
        if (rc < 0)
            crdpLog("Failed to stop the CRDP input thread rc = %Rrc\n", rc);
        else
            m_inputThread = nullptr;
    }
}

int CRDPServer::EnableConnections(bool enable) {
    if (!enable) {
        // Only the flag changes: CRDP-IN finishes the call it is in and then stops calling the
        // transport's Process. No disconnect is requested here.
        m_connectionsEnabled = false;
        return 0;
    }
    // The screens are brought up to date before CRDP-IN is allowed to take a client.
    ResizeDisplay();
    // Must precede the signal: if CRDP-IN woke with the flag still clear, it would sleep for up to
    // another 15 seconds.
    m_connectionsEnabled = true;
    ReportPort(m_portInUse.load());
    CrtSemEventSignal(m_inputEvent);
    return 0;
}

// Brings the shadow buffer in line with the host's framebuffers, screen by screen. A screen is
// inactive while its buffer may be replaced.
void CRDPServer::ResizeDisplay() {
    for (uint32_t screen = 0; screen < m_screenCount; screen++) {
        m_shadow.SetScreenActive(screen, false);
        CRDEFramebufferInfo info{};
        int has =
            m_callbacks && m_callbacks->FramebufferQuery ? m_callbacks->FramebufferQuery(m_hostCtx, screen, &info) : 0;
        // A missing callback, a refusal and a zero width or height all count as a screen without a
        // framebuffer.
        if (has && info.width && info.height) {
            // The host's lock covers both the comparison and the resize, which reads the
            // framebuffer described by info.
            if (m_callbacks->FramebufferLock) m_callbacks->FramebufferLock(m_hostCtx, screen);
            CRDPFramebuffer fb{info.pixels,
                               info.xOrigin,
                               info.yOrigin,
                               info.width,
                               info.height,
                               info.bitsPerPixel,
                               crdpBytesPerPixel(info.bitsPerPixel),
                               info.lineSize};
            // The whole record is compared, so the same size at a new pixel address or line size
            // also causes a resize, while enabling connections again with nothing changed leaves
            // the shadow buffer alone.
            if (memcmp(&fb, &m_framebuffers[screen], sizeof fb) != 0) m_shadow.Resize(screen, &info, 0);
            m_framebuffers[screen] = fb;
            if (m_callbacks->FramebufferUnlock) m_callbacks->FramebufferUnlock(m_hostCtx, screen);
        } else {
            m_shadow.Resize(screen, nullptr, 0);
            // The cleared record makes a framebuffer that comes back later count as a change, even
            // with its former size.
            m_framebuffers[screen] = {};
        }
        m_shadow.SetScreenActive(screen, true);
    }
}

// Finishes the shadow buffer's update, then turns the redraw requests collected by the clients
// into updates. A client that NextLocked passes over keeps its requests for a later call.
void CRDPServer::UpdateComplete() {
    m_shadow.UpdateComplete();
    uint32_t id = 0;
    while (CRDPClientHandle client = m_clients.NextLocked(&id, CRDP_CONTEXT_INPUT)) {
        CRDPRedrawRecord record;
        if (client->TakeRedrawRects(&record) >= 0) MarkRedraw(client.get(), record);
    }
}

// Marks a client's redraw requests on the screens it shows: client rectangles go
// through its desktop map, screen rectangles stand as they are.
void CRDPServer::MarkRedraw(CRDPClient* client, const CRDPRedrawRecord& record) {
    if (CRDPClientDesktopMap* map = client->Protocol().DesktopMap()) {
        // A multi-monitor map covers all screens, any other map only the client's own. With three
        // screens and screen id 1, the loops below run for screen 1 alone.
        bool all = map->Kind() == CRDPClientDesktopMap::kMultiMonitor;
        uint32_t first = all ? 0 : client->Protocol().ScreenId();
        uint32_t end = all ? m_screenCount : first + 1;
        if (record.redrawAll) {
            for (uint32_t s = first; s < end; s++) {
                CRDPRect area, rect;
                map->ScreenClientArea(s, &area);
                map->ClientToScreenRect(s, area, &rect);
                // The client's id travels with the request, so that output_order can later fill
                // the area on that client only.
                m_shadow.RedrawRect(s, &rect, &area, client->Id());
            }
        } else {
            for (uint32_t i = 0; i < record.clientCount; i++) {
                for (uint32_t s = first; s < end; s++) {
                    CRDPRect area, rect;
                    map->ClipToMonitor(s, record.client[i], &area);
                    map->ClientToScreenRect(s, area, &rect);
                    // A standard client whose request maps one to one needs no fill.
                    bool same = !client->IsRdesktop() && rect.width == area.width && rect.height == area.height;
                    m_shadow.RedrawRect(s, &rect, same ? nullptr : &area, client->Id());
                }
            }
        }
    }
    // These rectangles are already in screen coordinates, so they are marked even when the client
    // has no desktop map yet. The id 0 names no client, hence no requester.
    for (uint32_t i = 0; i < record.screenCount; i++)
        m_shadow.RedrawRect(record.screens[i].screen, &record.screens[i].rect, nullptr, 0);
}

int CRDPServer::DisconnectClient(uint32_t clientId, bool reconnect) {
    CRDPClientHandle client = m_clients.Lookup(clientId, CRDP_CONTEXT_INPUT);
    if (!client) return CRT_E_INVALID_PARAMETER;
    // Only leaves a request with the client. A return of 0 means that the request was made, not
    // that the connection has ended.
    client->RequestFlags(reconnect ? CRDP_REQUEST_DISCONNECT | CRDP_REQUEST_RECONNECT : CRDP_REQUEST_DISCONNECT);
    return 0;
}

// The redirection is built here, on the host's thread, and sent by CRDP-IN, which owns
// the client's receive context.
int CRDPServer::RedirectClient(uint32_t clientId, const char* server, const char* user, const char* domain,
                               const char* password, uint32_t sessionId, const char* cookie) {
    CRDPRedirection* redirection = nullptr;
    if (crdpRedirectionCreate(server, user, domain, password, sessionId, cookie, &redirection) < 0)
        return CRT_E_INVALID_PARAMETER;
    CRDPClientHandle client = m_clients.Lookup(clientId, CRDP_CONTEXT_INPUT);
    if (!client) {
        // Until Redirect is called the record belongs to this function; with no client to take it,
        // it must be freed here.
        crdpRedirectionFree(redirection);
        return CRT_E_INVALID_PARAMETER;
    }
    client->Redirect(redirection);
    return 0;
}

// The result is the host's own verdict. Missing strings are passed as empty ones, so the host does
// not have to deal with null.
int CRDPServer::ClientLogon(CRDPClient* client, const char* user, const char* password, const char* domain) {
    if (!m_callbacks || !m_callbacks->ClientLogon) return CRT_E_NOT_SUPPORTED;
    return m_callbacks->ClientLogon(m_hostCtx, client->Id(), user ? user : "", password ? password : "",
                                    domain ? domain : "");
}

void CRDPServer::ClientConnect(CRDPClient* client) {
    if (m_callbacks && m_callbacks->ClientConnect) m_callbacks->ClientConnect(m_hostCtx, client->Id());
}

// The mask tells the host which intercepts it granted to this client; InterceptRequest collects
// them.
void CRDPServer::ClientDisconnect(CRDPClient* client) {
    if (m_callbacks && m_callbacks->ClientDisconnect)
        m_callbacks->ClientDisconnect(m_hostCtx, client->Id(), client->InterceptMask());
}

// The grant is recorded only after the host has accepted, so the mask passed on at disconnect
// holds nothing it refused.
int CRDPServer::InterceptRequest(CRDPClient* client, uint32_t kind, void** slot) {
    if (!m_callbacks || !m_callbacks->InterceptRequest) return CRT_E_NOT_SUPPORTED;
    int rc = m_callbacks->InterceptRequest(m_hostCtx, client->Id(), kind, slot);
    if (rc >= 0) client->GrantIntercept(kind);
    return rc;
}

// The size asked for a screen is the smallest that every standard client showing it
// would like; rdesktop-like clients take whatever size comes.
void CRDPServer::VideoModeHint(uint32_t width, uint32_t height, uint32_t screen) {
    for (CRDPClient* client = m_clients.Next(nullptr); client; client = m_clients.Next(client)) {
        CRDPClientDesktopMap* map = client->Protocol().DesktopMap();
        // A client without a desktop map has no area to compare and leaves the size as it is.
        if (client->IsRdesktop() || !map) continue;
        if (!client->ShowsScreen(screen)) continue;
        CRDPRect area;
        map->ScreenClientArea(screen, &area);
        // A negative extent counts as 0 before the unsigned comparison, where it would otherwise
        // look huge. As an example, a hint of 1920x1080 and a client area of 1280x1024 give
        // 1280x1024.
        width = std::min(width, uint32_t(std::max(area.width, 0)));
        height = std::min(height, uint32_t(std::max(area.height, 0)));
    }
    m_shadow.TransformSize(screen, &width, &height);
    if (m_callbacks && m_callbacks->VideoModeHint) m_callbacks->VideoModeHint(m_hostCtx, width, height, 0, screen);
}

// Property queries and notices.

int CRDPServer::QueryPropertyCode(uint32_t code, void** buf, uint32_t cb, uint32_t* cbOut) {
    // There are three ways of asking. Without cbOut the caller's buffer must be filled exactly.
    // With cbOut and a buffer, the answer may be shorter. With cbOut and a null *buf, the size is
    // asked first and a block allocated, which the caller then owns and frees with CrtMemFree.
    int rc;
    if (!m_callbacks || !m_callbacks->QueryProperty) {
        rc = CRT_E_NOT_SUPPORTED;
    } else if (!cbOut) {
        uint32_t actual = 0;
        rc = m_callbacks->QueryProperty(m_hostCtx, code, *buf, cb, &actual);
        // An answer of another size fails even if the host reports success: 2 bytes for a 4-byte
        // value would leave half of it unset.
        if (rc >= 0 && actual != cb) rc = CRT_E_INVALID_PARAMETER;
    } else if (*buf) {
        rc = m_callbacks->QueryProperty(m_hostCtx, code, *buf, cb, cbOut);
        if (rc == CRDE_ANSWER_BUFFER_TOO_SMALL) rc = CRT_E_BUFFER_OVERFLOW;
    } else {
        uint32_t needed = 0;
        rc = m_callbacks->QueryProperty(m_hostCtx, code, nullptr, 0, &needed);
        if (rc == CRDE_ANSWER_BUFFER_TOO_SMALL) rc = 0;  // the host only told the size
        // An empty value is a success without a block: *buf stays null, and callers must be ready
        // for that.
        if (rc >= 0 && needed == 0) {
            *cbOut = 0;
        } else if (rc >= 0) {
            void* mem = CrtMemAllocZTag(needed, CRT_MEM_TAG);
            if (!mem) {
                rc = CRT_E_NO_MEMORY;
            } else {
                uint32_t actual = 0;
                rc = m_callbacks->QueryProperty(m_hostCtx, code, mem, needed, &actual);
                // The value can change between the two calls, so the reported size is limited to
                // what was allocated.
                if (rc >= 0) {
                    *buf = mem;
                    *cbOut = actual <= needed ? actual : needed;
                } else {
                    // On failure the block is released and *buf is still null, leaving the caller
                    // nothing to free.
                    CrtMemFree(mem);
                }
            }
        }
    }
    if (rc < 0) crdpLog("Failed to query a property: %d, rc = %Rrc\n", code, rc);
    return rc;
}

// Asks for a property by name, for one client or with id 0 for the server. On success the caller
// owns *value; on failure it is null.
int CRDPServer::QueryPropertyNamed(uint32_t clientId, const char* name, char** value, uint32_t* cbValue) {
    if (!value) return CRT_E_INVALID_PARAMETER;
    *value = nullptr;
    // On the stack: a logon asks a dozen of these, and a block lives only for the call.
    uint8_t block[CRDE_NAMED_PROPERTY_BLOCK] = {};
    // The same block carries question and answer: the client id in the first 4 bytes, then the
    // name, which the host overwrites with the value.
    crdpPutU32(block, clientId);
    // A name that does not fit fails here, before the host is asked.
    int rc = CrtStrCopy(reinterpret_cast<char*>(block + 4), CRDE_NAMED_PROPERTY_BLOCK - 4, name);
    uint32_t actual = 0;
    void* buf = block;
    if (rc >= 0) rc = QueryPropertyCode(CRDE_PROP_NAMED, &buf, CRDE_NAMED_PROPERTY_BLOCK, &actual);
    // An answer of no bytes means that the property is not set, and is reported as a failure so
    // that callers use their defaults.
    if (rc >= 0 && actual == 0) rc = CRT_E_NOT_SUPPORTED;
    // The value starts 4 bytes into the block; a longer count would make the copy below read past
    // its end.
    if (rc >= 0 && actual > CRDE_NAMED_PROPERTY_BLOCK - 4) rc = CRT_E_BUFFER_OVERFLOW;
    if (rc >= 0) {
        // The value is copied with its terminator; a host that forgot it still gets one.
        auto* text = static_cast<char*>(CrtMemAllocZTag(actual + 1, CRT_MEM_TAG));
        if (!text) {
            rc = CRT_E_NO_MEMORY;
        } else {
            memcpy(text, block + 4, actual);
            *value = text;
            // The count is the host's and includes the terminator if the host counted it: TLS sent
            // with its zero byte gives 4, in an allocation of 5.
            if (cbValue) *cbValue = actual;
        }
    }
    return rc;
}

int CRDPServer::QueryPropertyString(const char* name, char** value, uint32_t* cbValue) {
    int rc = QueryPropertyNamed(0, name, value, cbValue);
    if (rc < 0) crdpLog("Failed to query [%s]: rc = %Rrc\n", name, rc);
    return rc;
}

int CRDPServer::QueryProperty(const char* name, char** value, uint32_t* cbValue) {
    return QueryPropertyString(name, value, cbValue);
}

// Notices use the host's QueryProperty entry, with the record in place of an answer buffer. The
// host has to return the record's full size as taken; any other size is treated as an error.
int CRDPServer::SendNotice(uint32_t code, const void* record, uint32_t cb) {
    if (!m_callbacks || !m_callbacks->QueryProperty) return CRT_E_NOT_SUPPORTED;
    uint32_t actual = 0;
    int rc = m_callbacks->QueryProperty(m_hostCtx, code, const_cast<void*>(record), cb, &actual);
    if (rc >= 0 && actual != cb) rc = CRT_E_INVALID_PARAMETER;
    return rc;
}

// Builds one notice: client id, text length, then key and value run together with a terminator.
// For NAME= and pc1 the length is 9 and the whole record 17 bytes.
int CRDPServer::ReportClientText(uint32_t clientId, const char* key, const char* value) {
    size_t len = strlen(key) + strlen(value) + 1;
    // Keeps the length and the 8 bytes before it within the 32 bits that the notice has for its
    // size.
    if (len > UINT32_MAX - 8) return CRT_E_INVALID_PARAMETER;
    // The zeroed allocation supplies the terminator, which neither copy below writes.
    auto* rec = static_cast<uint8_t*>(CrtMemAllocZTag(len + 8, CRT_MEM_TAG));
    if (!rec) return CRT_E_NO_MEMORY;
    crdpPutU32(rec, clientId);
    crdpPutU32(rec + 4, uint32_t(len));
    memcpy(rec + 8, key, strlen(key));
    memcpy(rec + 8 + strlen(key), value, strlen(value));
    int rc = SendNotice(CRDE_NOTICE_CLIENT, rec, uint32_t(len + 8));
    CrtMemFree(rec);
    return rc;
}

// One client at a time can wait for the guest's clipboard. The id fills the upper half of the word
// and the low 32 bits of the millisecond clock the lower: client 3 at 5000 ms gives
// 0x0000000300001388. Zero means that nobody waits, which works because no client has id 0.
bool CRDPServer::ClaimClipboardRequest(uint32_t clientId) {
    uint64_t expected = 0;
    return m_clipboardWaiting.compare_exchange_strong(expected, uint64_t(clientId) << 32 | uint32_t(CrtTimeMilliTS()));
}

int CRDPServer::ReportClipboard(void* clipCtx, uint32_t clientId, uint32_t function, uint32_t format, const void* data,
                                uint32_t cb) {
    if (!m_callbacks || !m_callbacks->ClipboardEvent) return CRT_E_NOT_SUPPORTED;
    return m_callbacks->ClipboardEvent(m_hostCtx, clipCtx, clientId, function, format, data, cb);
}

void CRDPServer::ExpireClipboardRequest(uint64_t now) {
    uint64_t waiting = m_clipboardWaiting.load();
    // Subtracting in 32 bits survives the wrap of the stored clock: claimed at 0xFFFFFFF0 and
    // checked at 0x10, the request is 32 ms old.
    if (!waiting || uint32_t(now) - uint32_t(waiting) < CRDP_CLIPBOARD_WAIT_MS) return;
    // If the guest's answer took the request after the load above, the exchange fails and no
    // failure is posted on top of the answer.
    if (!m_clipboardWaiting.compare_exchange_strong(waiting, 0)) return;
    auto id = uint32_t(waiting >> 32);
    crdpLog("Clipboard: the guest left the request of client %u unanswered.\n", id);
    CRDPChannelClipboard::PostFailure(this, id);
}

int CRDPServer::ClipboardHostRequest(uint32_t function, uint32_t format, const void* data, uint32_t cb,
                                     uint32_t* cbOut) {
    // Cleared first, so that paths which deliver nothing report an empty result.
    if (cbOut) *cbOut = 0;
    switch (function) {
    case CRDP_CLIP_ANNOUNCE: {
        CRDPClipboardEvent ev{CRDP_CLIP_ANNOUNCE, format, nullptr, 0, 0};
        // Client id 0 sends the announcement to all clients that can take output.
        return PostOutputAndWake(CRDP_OUT_CLIPBOARD, 0, &ev, sizeof ev);
    }
    case CRDP_CLIP_REQUEST: return cbOut ? ClipboardRead(format, const_cast<void*>(data), cb, cbOut) : 0;
    case CRDP_CLIP_ANSWER: return ClipboardAnswer(format, data, cb);
    default: return 0;
    }
}

// The guest reads the clipboard of the client that announced the formats last. The
// wait is bounded: a client that never answers, or answers with a failure, costs the
// guest CRDP_CLIPBOARD_WAIT_MS and an empty answer.
int CRDPServer::ClipboardRead(uint32_t bits, void* buf, uint32_t cb, uint32_t* cbOut) {
    uint32_t chosen = 0;
    // A client that another thread holds for a moment is passed over by the search:
    // the search is repeated for a little while until it has seen every client.
    for (int attempt = 0; attempt < 100 && !chosen; attempt++) {
        // Each attempt starts the search again from the first client.
        uint32_t id = 0, seen = 0;
        uint64_t latest = 0;
        while (CRDPClientHandle client = m_clients.NextLocked(&id, CRDP_CONTEXT_INPUT)) {
            seen++;
            // A time of 0 means that the client offers nothing here, since only times above 0 can
            // win. Among the others the latest announcement is chosen.
            uint64_t at = client->IsConnected() ? client->Protocol().Clipboard().AnnouncedAt(bits) : 0;
            if (at > latest) latest = at, chosen = client->Id();
        }
        // With two active clients of which one is held elsewhere, seen is 1 and the search is
        // repeated after 1 ms, up to 100 times. When all were seen and none offers the format, it
        // ends at once.
        if (chosen || seen >= m_clients.Active()) break;
        CrtThreadSleep(1);
    }
    if (!chosen) {
        crdpLog(
            "Guest requested clipboard format 0x%08X that is not announced by CRDP clients. Ignoring the "
            "request!!!\n",
            bits);
        return 0;
    }
    // Data left from an earlier read is dropped before the request goes out; otherwise the loop
    // below could return it as the new answer.
    if (CRDPClientHandle client = m_clients.Lookup(chosen, CRDP_CONTEXT_INPUT))
        client->Protocol().Clipboard().ClearData();
    CRDPClipboardEvent ev{CRDP_CLIP_REQUEST, bits, nullptr, 0, 0};
    int rc = PostOutputAndWake(CRDP_OUT_CLIPBOARD, chosen, &ev, sizeof ev);
    // Polls every 10 ms. The client is looked up anew in each round and released at its end,
    // because holding it through the sleep would keep its input context taken while the answer is
    // due.
    for (uint64_t deadline = CrtTimeMilliTS() + CRDP_CLIPBOARD_WAIT_MS; rc >= 0 && CrtTimeMilliTS() < deadline;) {
        CrtThreadSleep(10);
        CRDPClientHandle client = m_clients.Lookup(chosen, CRDP_CONTEXT_INPUT);
        if (client && client->Protocol().Clipboard().ReadData(bits, buf, cb, cbOut)) return 0;
        if (IsShutdown()) break;
    }
    crdpLog("Clipboard: client %u did not answer the guest's read of 0x%08X.\n", chosen, bits);
    // A read without result is a success with *cbOut still 0, so the guest sees an empty clipboard
    // rather than an error.
    return 0;
}

int CRDPServer::ClipboardAnswer(uint32_t format, const void* data, uint32_t cb) {
    // The event is carried out later on CRDP-OUT, when the host's data may be gone. Copying before
    // the request is taken also means that, short of memory, the request stays registered and can
    // still expire.
    void* copy = cb ? CrtMemDupTag(data, cb, CRT_MEM_TAG) : nullptr;
    if (cb && !copy) return CRT_E_NO_MEMORY;
    // Takes and clears the waiting request in one step, so that the answer and
    // ExpireClipboardRequest cannot both serve it.
    auto id = uint32_t(m_clipboardWaiting.exchange(0) >> 32);
    if (!id) {
        CrtMemFree(copy);
        return 0;
    }
    CRDPClipboardEvent ev{CRDP_CLIP_ANSWER, format, copy, cb, 0};
    int rc = PostOutputAndWake(CRDP_OUT_CLIPBOARD, id, &ev, sizeof ev);
    // The event carries the pointer to the copy; only when it could not be queued does the copy
    // still belong to this function.
    if (rc < 0) CrtMemFree(copy);
    return rc;
}

int CRDPServer::ReportUSB(void* usbCtx, uint32_t clientId, uint32_t code, const void* data, uint32_t cb) {
    if (!m_callbacks || !m_callbacks->USBEvent) return CRT_E_NOT_SUPPORTED;
    return m_callbacks->USBEvent(m_hostCtx, usbCtx, clientId, code, data, cb);
}

int CRDPServer::ReportAttach(uint32_t clientId, bool attach) {
    return ReportClientText(clientId, attach ? "ATTACH" : "DETACH", "");
}

int CRDPServer::ReportClientInfo(uint32_t clientId, const char* name, const char* address, const char* location,
                                 const char* other) {
    if (!name) return 0;
    const struct {
        const char* key;
        const char* value;
    } items[4] = {{"NAME=", name}, {"CIPA=", address}, {"CLOCATION=", location}, {"COINFO=", other}};
    int rc = 0;
    for (auto& item : items) {
        // The list ends at the first missing value: without a location, the other information is
        // not sent either, even if it is there.
        if (!item.value) break;
        rc = ReportClientText(clientId, item.key, item.value);
        if (rc < 0) break;
    }
    return rc;
}

// On true, *value is the protocol chosen, 1 for TLS and 0 for standard security. On false it is
// the reason for the refusal: 2 when TLS is not allowed here, 1 when it is required.
bool CRDPServer::QuerySecurityMethod(uint32_t requested, uint32_t* value) {
    char* method = nullptr;
    QueryPropertyString("Property/Security/Method", &method, nullptr);
    // These defaults stand for a property that is unset, TLS or not recognised: only TLS is
    // accepted.
    bool allowStandard = false, allowTls = true;
    if (method && CrtStrICmp(method, "RDP") == 0) {
        allowStandard = true;
        allowTls = false;
        crdpLog("Standard RDP Security.\n");
    } else if (method && CrtStrICmp(method, "NEGOTIATE") == 0) {
        allowStandard = true;
        crdpLog("Negotiating security method with the client.\n");
    } else {
        if (method && *method && CrtStrICmp(method, "TLS") != 0)
            crdpLog("Unsupported 'Security/Method' = '%s'.\n", method);
        crdpLog("Enhanced RDP Security.\n");
    }
    CrtMemFree(method);
    // The TLS bit is tested first and other bits are then ignored: a request of 3 gets TLS if it
    // is allowed.
    if (requested & 1) {
        crdpLog("The client requests Enhanced RDP Security.\n");
        *value = allowTls ? 1 : 2;
        return allowTls;
    }
    // Reached only by requests without the TLS bit, which are refused even where standard security
    // is allowed.
    if (requested) {
        crdpLog("The client requests unsupported RDP Security method 0x%x.\n", requested);
        *value = 1;
        return false;
    }
    crdpLog("The client requests Standard RDP Security.\n");
    *value = allowStandard ? 0 : 1;
    return allowStandard;
}

// Information and interfaces.

void CRDPServer::QueryInfo(uint32_t index, void* buf, uint32_t cb, uint32_t* cbOut) {
    *cbOut = 0;
    // A value is written whole or not at all: asking for an 8-byte counter with a 4-byte buffer
    // leaves the buffer alone and *cbOut at 0.
    auto put = [&](const void* v, uint32_t size) {
        if (cb < size || !buf) return;
        memcpy(buf, v, size);
        *cbOut = size;
    };
    auto put32 = [&](uint32_t v) { put(&v, 4); };
    auto put64 = [&](uint64_t v) { put(&v, 8); };
    switch (index) {
    case 0: put32(m_clients.Active()); break;
    case 1: put32(m_clients.Count()); break;
    case 2: put64(uint64_t(m_clients.BeginTime())); break;
    case 3: put64(uint64_t(m_clients.EndTime())); break;
    case 4: put64(m_clients.BytesSent(m_transport.get())); break;
    case 5: put64(m_transport ? m_transport->BytesSentTotal() : 0); break;
    case 6: put64(m_clients.BytesReceived(m_transport.get())); break;
    case 7: put64(m_transport ? m_transport->BytesReceivedTotal() : 0); break;
    case 8:
    case 9:
    case 10:
    // Strings do not go through put; StringInfo is given the buffer size and returns the count
    // itself.
    case 11: *cbOut = m_clients.StringInfo(index, static_cast<char*>(buf), cb); break;
    case 12: put32(m_clients.ClientBuild()); break;
    case 13: put32(m_clients.EncryptionStyle()); break;
    case 14: put32(PortInUse()); break;
    default: break;
    }
}

// Names are compared without regard to case. A name that is not listed gives CRT_E_NOT_SUPPORTED.
int CRDPServer::GetInterface(const char* name, CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks,
                             void* hostCtx) {
    if (CrtStrICmp(name, "IMAGE") == 0) {
        int rc = imageGetInterface(iface, callbacks);
        // The host's callbacks for images are kept only once the interface has been handed out.
        if (rc >= 0) m_image.Keep(callbacks, 24, hostCtx);
        return rc;
    }
    if (CrtStrICmp(name, "MOUSEPTR") == 0) return pointerGetInterface(iface);
    if (CrtStrICmp(name, "SCARD") == 0) return m_scard.GetInterface(iface, callbacks, hostCtx);
    if (CrtStrICmp(name, "TSMFRAW") == 0) return m_tsmf.GetInterface(iface, callbacks, hostCtx);
    if (CrtStrICmp(name, "VIDEOIN") == 0) return m_videoIn.GetInterface(iface, callbacks, hostCtx);
    if (CrtStrICmp(name, "CRDE::INPUT") == 0) return m_input.GetInterface(iface, callbacks, hostCtx);
    return CRT_E_NOT_SUPPORTED;
}

// Transport callbacks of the server.

int CRDPServer::TransportConnect(CRDPTRANSPORTID id) {
    crdpLog("New connection: %s\n", m_transport ? Transport()->ConnectionInfo(id) : "");
    uint32_t clientId = m_lastClientId.fetch_add(1) + 1;
    // When the counter wraps, 0 is skipped, so after 0xFFFFFFFF comes 1. Id 0 must stay free: it
    // addresses all clients in the output queue, no requester in redraws and nobody in the
    // clipboard word.
    if (clientId == 0) clientId = m_lastClientId.fetch_add(1) + 1;
    auto* client = new (std::nothrow) CRDPClient(this, clientId);
    if (!client) return CRT_E_NO_MEMORY;
    int rc = m_clients.Insert(client, id);
    if (rc >= 0) {
        rc = client->Attach(Transport(), id);
        // Taken out of the list before the delete below, or lookups would still find the freed
        // client.
        if (rc < 0) m_clients.Remove(client);
    }
    if (rc < 0) delete client;
    return rc;
}

void CRDPServer::TransportDisconnect(CRDPTRANSPORTID id) {
    CRDPClient* client = m_clients.FindByConnection(id);
    if (!client) return;
    // The client leaves the list first, so that no new lookup reaches it while it is being
    // disabled. It is deleted only if Disable succeeds.
    m_clients.Remove(client);
    if (client->Disable() >= 0) delete client;
}

int CRDPServer::TransportEvent(CRDPTRANSPORTID id, uint32_t events) {
    CRDPClient* client = m_clients.FindByConnection(id);
    if (!client) return CRT_E_NOT_SUPPORTED;
    // Queued without a wake-up: CRDP-OUT picks the event up on its next round.
    if (events & CRDP_TRANSPORT_EVENT_IDLE) PostOutput(CRDP_OUT_SYNCHRONIZE, client->Id(), nullptr, 0);
    // Events without data to read do not touch the input context.
    if (!(events & CRDP_TRANSPORT_EVENT_READ)) return client->ProcessIncoming(events);
    int rc = client->InputCtx().Receive();
    // Only CRDP_PAYLOAD_FOLLOWS leads on to processing. After any other result the input context
    // is not reset, so what has been received so far is kept for the next read.
    if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
    rc = client->ProcessIncoming(events);
    client->InputCtx().Reset();
    return rc;
}

// Input translation.

void CRDPServer::SendInput(uint32_t type, const void* data, uint32_t cb) {
    if (m_callbacks && m_callbacks->InputEvent) m_callbacks->InputEvent(m_hostCtx, type, data, cb);
}

void CRDPServer::SendScancode(uint32_t code) { SendInput(CRDE_INPUT_SCANCODE, &code, 4); }

void CRDPServer::ProcessPointer(uint32_t screen, const CRDPInputEvent& ev) {
    // The position is taken from moves (0x0800) and button presses (0x8000). A release or a wheel
    // turn is reported at the last position known.
    if (ev.flags & (0x0800 | 0x8000)) {
        m_pointerX = ev.param1;
        m_pointerY = ev.param2;
    }
    uint32_t bits = (ev.flags & 0x1000 ? 1u : 0) | (ev.flags & 0x2000 ? 2u : 0) | (ev.flags & 0x4000 ? 4u : 0);
    // Buttons are held state: 0x9000 sets bit 1 and a later 0x1000 clears it. A plain move names
    // no button, so it changes none.
    if (ev.flags & 0x8000)
        m_buttons |= bits;
    else
        m_buttons &= ~bits;
    // The wheel is no held state. Its bits are cleared for each event and set again only for a
    // turn, 8 for a positive one and 16 when the sign bit 0x0100 is set as well.
    m_buttons &= ~(8u | 16u);
    if ((ev.flags & 0x0300) == 0x0200) m_buttons |= 8;
    if ((ev.flags & 0x0300) == 0x0300) m_buttons |= 16;
    int32_t x = int32_t(m_pointerX), y = int32_t(m_pointerY);
    // The client's position is relative to one screen; the host gets it adjusted by that screen's
    // origin.
    m_shadow.ScreenOrigin(screen, &x, &y);
    int32_t data[3] = {x, y, int32_t(m_buttons)};
    SendInput(CRDE_INPUT_POINTER, data, sizeof data);
}

void CRDPServer::ProcessKeyboard(const CRDPInputEvent& ev) {
    bool extended = ev.flags & 0x0100, release = ev.flags & 0x8000;
    uint8_t state = release ? 0 : 1;
    // Records which modifiers are down, for ProcessSync. Slots 0 to 2 are left Shift, Ctrl and
    // Alt, 3 to 5 the right ones; the extended flag tells right Ctrl and Alt from the left.
    switch (ev.param1) {
    case 0x1D: m_keys[extended ? 4 : 1] = state; break;
    case 0x2A: m_keys[0] = state; break;
    case 0x36: m_keys[3] = state; break;
    case 0x38: m_keys[extended ? 5 : 2] = state; break;
    default: break;
    }
    // With right Ctrl held, R (0x13) and Del (0x53) also raise a special event. The ordinary
    // scancodes below are still sent.
    if (m_keyboardExt && m_keys[4]) {
        if (ev.param1 == 0x13) SendInput(CRDE_INPUT_CTRL_R, nullptr, 0);
        if (ev.param1 == 0x53) SendInput(CRDE_INPUT_CTRL_DEL, nullptr, 0);
    }
    // Prefixes must go out before the code they belong to. Releasing right Ctrl sends 0xE0 and
    // then 0x9D, which is 0x1D with the release bit.
    if (extended) SendScancode(0xE0);
    if (ev.flags & 0x0200) SendScancode(0xE1);
    SendScancode((ev.param1 & 0xFF) | (release ? 0x80u : 0));
}

void CRDPServer::ProcessSync(const CRDPInputEvent& ev) {
    uint32_t toggles = ev.param1 & 7;  // the toggle flags arrive in the first parameter slot
    SendInput(CRDE_INPUT_SYNC, &toggles, 4);
    // Keys the guest still believes held are released, in a fixed order.
    static const struct {
        // An index into m_keys as ProcessKeyboard fills it. The code next to it is the key's
        // scancode with the release bit, such as 0xAA for left Shift, 0x2A.
        int key;
        bool e0;
        uint32_t code;
    } kRelease[6] = {{0, false, 0xAA}, {1, false, 0x9D}, {2, false, 0xB8},
                     {3, false, 0xB6}, {4, true, 0x9D},  {5, true, 0xB8}};
    for (auto& r : kRelease) {
        if (!m_keys[r.key]) continue;
        if (r.e0) SendScancode(0xE0);
        SendScancode(r.code);
        // Cleared, so that the next synchronisation does not release the key again.
        m_keys[r.key] = 0;
    }
}

void CRDPServer::ProcessInput(uint32_t screen, const CRDPInputEvent& ev) {
    switch (ev.messageType) {
    case 0x8001:
        ProcessPointer(screen, ev);
        // Pointer and key events stamp the time of input, which makes CRDP-OUT flush more often
        // for a short while. Synchronisation does not.
        NotifyOutput();
        break;
    case 0x0004:
        ProcessKeyboard(ev);
        NotifyOutput();
        break;
    case 0x0000: ProcessSync(ev); break;
    default: break;
    }
}

// The output side.

int CRDPServer::PostOutput(int32_t type, uint32_t clientId, const void* data, uint32_t cb) {
    // CRDP-OUT empties the queue when it ends, so nothing more is accepted once shutdown has
    // begun.
    if (IsShutdown()) return CRT_E_NOT_SUPPORTED;
    OutputEvent* ev = OutputQueue::CreateEvent(type, clientId, data, cb);
    if (!ev) return CRT_E_NO_MEMORY;
    m_queue.Push(ev);
    return 0;
}

int CRDPServer::PostOutputAndWake(int32_t type, uint32_t clientId, const void* data, uint32_t cb) {
    int rc = PostOutput(type, clientId, data, cb);
    // The wake-up follows the push, so the woken thread finds the event in the queue.
    if (rc >= 0) WakeOutputThread();
    return rc;
}

void CRDPServer::WakeOutputThread() {
    // The event does not exist before Initialize has created it.
    if (m_outputEvent) CrtSemEventMultiSignal(m_outputEvent);
}

void CRDPServer::NotifyOutput() {
    // The time is stored before the wake-up, so that the woken thread already sees it.
    m_lastOutput.exchange(CrtTimeMilliTS());
    WakeOutputThread();
}

bool CRDPServer::IsOutputRecent(uint64_t timeMs) const {
    uint64_t last = m_lastOutput.load();
    // A stamp of 0 means no input yet. One newer than timeMs does not count as recent; that can
    // happen when CRDP-IN stores it just after CRDP-OUT has read the clock.
    return last && timeMs >= last && timeMs - last < 100;
}

void CRDPServer::FlushClients() {
    uint32_t id = 0;
    while (CRDPClientHandle client = m_clients.NextLocked(&id, CRDP_CONTEXT_OUTPUT)) {
        client->Stream().Flush();
    }
}

// An event for one client whose output is paused, as during its activation or while a
// client that cannot resize is activated again at the new size, waits for it rather
// than being lost: a channel's handshake posted in that window would otherwise never
// finish. Once the client takes output again, what waits for it goes out first, in
// order, ahead of the event at hand. Events for a client that is gone are dropped.
bool CRDPServer::CarryOut(OutputEvent* ev) {
    // True tells the caller to free the event; false means that m_held has taken it. Video events
    // go to the video handler whatever their client, and are dropped if there is none.
    if (ev->type >= CRDP_OUT_VIDEO_FIRST && ev->type <= CRDP_OUT_VIDEO_LAST) {
        if (m_video) videoHandlerOutputEvent(m_video.get(), ev);
        return true;
    }
    if (ev->clientId) {
        if (CRDPClientHandle client = m_clients.Lookup(ev->clientId, CRDP_CONTEXT_OUTPUT)) {
            for (OutputEvent* held = m_held.TakeFor(ev->clientId); held;) {
                client->OutputEvent(held);
                // The link to the next event is read before the event that holds it is freed.
                OutputQueue::FreeEvent(std::exchange(held, held->next));
            }
            // With nothing left waiting, a later overflow may be logged again.
            if (m_held.Empty()) m_heldDropped = false;
            client->OutputEvent(ev);
            return true;
        }
        // The lookup fails for a paused client as well as for one that is gone; only the paused
        // one is worth waiting for.
        if (!m_clients.OutputPaused(ev->clientId)) return true;
        // Logged once per spell of waiting, not for each event dropped.
        if (m_held.Hold(ev) && !std::exchange(m_heldDropped, true))
            crdpLog("Output for a client waiting for its activation overflowed; the oldest is dropped.\n");
        return false;
    }
    // Events for all clients are not held: a client whose output is paused misses them.
    uint32_t id = 0;
    while (CRDPClientHandle client = m_clients.NextLocked(&id, CRDP_CONTEXT_OUTPUT)) {
        client->OutputEvent(ev);
    }
    return true;
}

void CRDPServer::RetryHeldOutput() {
    if (m_held.Empty()) return;
    // The whole list is taken out first, because CarryOut may put events back into m_held. Each is
    // thus tried once per call, in its old order.
    for (OutputEvent* ev = m_held.TakeAll(); ev;) {
        // Must be read before CarryOut, after which the event may be freed or linked into the held
        // list again.
        OutputEvent* next = ev->next;
        if (CarryOut(ev)) OutputQueue::FreeEvent(ev);
        ev = next;
    }
    if (m_held.Empty()) m_heldDropped = false;
}

namespace {

// One rectangle of a bitmap update to every client that shows the screen. Clients that
// take compressed bitmaps share one compression in the strip layout; every other
// client gets one of its own in the grid layout. False when the screen changed
// generation meanwhile: the rest of the region is stale.
bool output_rect(CRDPServer* server, uint32_t screen, uint32_t generation, const CRDPRect& r) {
    // With clients A and C taking compressed bitmaps and B not, A's turn fills shared, B
    // compresses into own, and C reuses shared: two compressions for three clients.
    CRDPBitmapCompressed shared;
    bool sharedDone = false, current = true;
    uint32_t id = 0;
    while (CRDPClientHandle client = server->Clients().NextLocked(&id, CRDP_CONTEXT_OUTPUT)) {
        if (current && client->ShowsScreen(screen) && !client->DisplayDisabled()) {
            bool compressed = client->Protocol().BitmapCompression();
            CRDPBitmapCompressed own;
            CRDPBitmapCompressed& bitmap = compressed ? shared : own;
            if (!compressed || !sharedDone) {
                SBBits bits;
                // A nonzero result means that the generation still matches and that the shadow
                // buffer is locked. The bits are compressed before Unlock, and nothing is unlocked
                // when the query fails.
                current = server->Shadow().QueryBits(generation, &bits, screen, &r) != 0;
                if (current) {
                    bitmap.Compress(bits.bits, bits.lineSize, uint32_t(r.width), uint32_t(r.height), bits.bitsPerPixel,
                                    compressed ? CRDP_LAYOUT_STRIP : CRDP_LAYOUT_GRID);
                    server->Shadow().Unlock();
                }
                sharedDone = sharedDone || compressed;
            }
            if (current) client->OutputBitmap(screen, bitmap, r.x, r.y);
        }
    }
    return current;
}

void output_region(CRDPServer* server, const SBUpdate& update) {
    // A generation of 0 means that there is nothing to send for this region. Otherwise each
    // rectangle is checked against it.
    uint32_t generation = server->Shadow().RegionScreen(update.screen, update.region);
    if (!generation) return;
    CRDPRect r;
    while (server->Shadow().RegionNextRect(update.screen, update.region, &r))
        if (!crdpRectIsEmpty(r) && !output_rect(server, update.screen, generation, r)) return;
}

// A redraw request is filled black only on the desktop of the client that asked for
// it: its rectangle is in that client's coordinates. A released video area makes every
// client that shows the screen ask for the area again.
void output_order(CRDPServer* server, const SBUpdate& update) {
    // The redraw record is a fill record followed by the requester's id. A shorter record yields
    // 0, which matches no client.
    uint32_t requester = update.length >= SB_REDRAW_RECORD_SIZE ? crdpGetU32(update.data + CRDP_FILL_RECORD_SIZE) : 0;
    uint32_t id = 0;
    while (CRDPClientHandle client = server->Clients().NextLocked(&id, CRDP_CONTEXT_OUTPUT)) {
        if (client->ShowsScreen(update.screen)) {
            if (update.code == SB_ORDER_REDRAW && client->Id() == requester)
                client->OutputOrder(update.screen, update.code, update.data, CRDP_FILL_RECORD_SIZE);
            else if (update.code == SB_ORDER_VIDEO_RELEASED)
                client->AddRedrawRect(&update.rect, true, update.screen);
        }
    }
}

void process_update(CRDPServer* server, VideoHandler* video, const SBUpdate& update) {
    switch (update.kind) {
    case SB_UPDATE_BITMAP: output_region(server, update); break;
    case SB_UPDATE_ORDER: output_order(server, update); break;
    case SB_UPDATE_RESIZE: {
        // The streams were set up for the old screen size, so they are stopped before the clients
        // are dealt with.
        videoHandlerStopAll(video);
        uint32_t id = 0;
        while (CRDPClientHandle client = server->Clients().NextLocked(&id, CRDP_CONTEXT_OUTPUT)) client.Disable();
        break;
    }
    default: break;
    }
}

}  // namespace

int CRDPServer::OutputThread(CRTTHREAD self, void* startRecord) {
    // Stored here as well as by the starter, so that IsOutputThread already holds during the audio
    // set-up below.
    m_outputThread = self;
    AudioInit();
    uint64_t audioDeadline = AudioOutput(0);
    // No pacing is due until the first audio output sets this deadline.
    uint64_t paceDeadline = UINT64_MAX;
    uint64_t videoDeadline = VideoOutput(0);
    uint64_t flushDeadline = CrtTimeMilliTS() + 100;
    SignalThreadStarted(startRecord, 0);

    SBUpdate update{};
    bool pending = false;
    while (!IsShutdown()) {
        // At most one update is in hand. It stays pending over rounds that carry out events and is
        // not fetched again until released.
        if (!pending) pending = m_shadow.GetUpdate(&update);
        OutputEvent* ev = m_queue.Pop();
        uint64_t now = CrtTimeMilliTS();
        // The thread sleeps only with nothing to do, until the nearest deadline and for a second
        // at most. A deadline already passed means no sleep.
        if (!ev && !pending) {
            uint64_t next = std::min({audioDeadline, paceDeadline, flushDeadline, videoDeadline});
            if (next > now) CrtSemEventMultiWait(m_outputEvent, uint32_t(std::min<uint64_t>(next - now, 1000)));
            // The event stays signalled until it is reset. The reset comes before the next look at
            // the queue and the shadow buffer, so work signalled just before it is still found,
            // and a later signal ends the next wait.
            CrtSemEventMultiReset(m_outputEvent);
            now = CrtTimeMilliTS();
        }
        if (now >= audioDeadline) {
            audioDeadline = AudioOutput(audioDeadline);
            // Makes the pacing step below run in this same round, right after the audio output.
            paceDeadline = now;
        }
        if (now >= paceDeadline) paceDeadline = AudioPace();
        if (now >= flushDeadline) {
            // Held events are retried before the flush, so what they write to the streams goes out
            // in the same step.
            RetryHeldOutput();
            FlushClients();
            ExpireClipboardRequest(now);
            // Input within the last 100 ms shortens the interval to 20 ms, so the reaction to a
            // key or the mouse reaches the client sooner.
            flushDeadline = now + (IsOutputRecent(now) ? 20 : 100);
        }
        if (now >= videoDeadline) videoDeadline = VideoOutput(videoDeadline);
        // One event per round, and events go before display updates: a pending update waits until
        // the queue is empty. The deadlines above are checked in between, so a long queue does not
        // hold up audio.
        if (ev) {
            if (CarryOut(ev)) OutputQueue::FreeEvent(ev);
        } else if (pending) {
            process_update(this, m_video.get(), update);
            m_shadow.ReleaseUpdate(&update);
            pending = false;
        }
    }
    while (OutputEvent* ev = m_queue.Pop()) OutputQueue::FreeEvent(ev);
    // An update fetched but not sent still has to be given back to the shadow buffer.
    if (pending) m_shadow.ReleaseUpdate(&update);
    AudioUninit();
    return 0;
}

// The video step (videohandler.cpp does the work); without a handler it comes back
// every 200 ms to find nothing.
uint64_t CRDPServer::VideoOutput(uint64_t previous) {
    return videoHandlerOutput(m_video.get(), CrtTimeMilliTS(), previous);
}

// Audio output (audio.cpp does the work).

void CRDPServer::AudioInit() {
    // The default mode, replaced only when the property is set and its whole text is a decimal
    // number.
    uint32_t mode = CRDP_AUDIO_MEASURE_CLOCK | CRDP_AUDIO_FILTER;
    char* text = nullptr;
    uint32_t value = 0;
    if (QueryPropertyString("Property/Audio/RateCorrectionMode", &text, nullptr) >= 0 &&
        CrtStrToUInt32Full(text, 10, &value) >= 0)
        mode = value;
    CrtMemFree(text);
    char* dir = nullptr;
    // An empty path counts as no path, and the text is freed before the pointer is cleared.
    if (QueryPropertyString("Property/Audio/LogPath", &dir, nullptr) < 0 || (dir && !*dir)) {
        CrtMemFree(dir);
        dir = nullptr;
    }
    crdpLog("Audio: rate correction mode 0x%x.\n", mode);
    if (dir) crdpLog("Audio: log path [%s]\n", dir);
    int rc = m_audio.Init(mode, dir);
    // A failure is only logged; the output thread goes on without sound.
    if (rc < 0) crdpLog("Audio initialization failed. %Rrc. Audio channel remains disabled!!!\n", rc);
}

void CRDPServer::AudioUninit() { m_audio.Uninit(); }

// Returns the time of the next call on the millisecond clock, which the output loop takes as its
// deadline.
uint64_t CRDPServer::AudioOutput(uint64_t deadline) {
    return m_audio.Output(deadline, CrtTimeMilliTS(), CrtTimeNanoTS(), m_clients, Stat());
}

// Is given the nanosecond clock, but the result is again a deadline in milliseconds, as the loop
// compares it with CrtTimeMilliTS.
uint64_t CRDPServer::AudioPace() { return m_audio.Pace(CrtTimeNanoTS(), m_clients); }

void CRDPServer::AudioSamples(const void* frames, uint64_t cFrames, uint32_t format) {
    m_audio.Samples(frames, cFrames, format, CrtTimeMilliTS(), CrtTimeNanoTS(), Stat());
}
