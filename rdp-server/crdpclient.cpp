/*
 * Carries one RDP client from connection through activation to teardown, with two atomic use flags
 * as gates between the threads. Both flags start disabled; finishing an activation frees them,
 * other threads then take and release them, and a disconnect disables them again.
 * ProcessIncoming() serves the request bits left by other threads first, then a received packet,
 * then a waiting reactivation or a finished activation. Output runs the other way: events posted
 * to the server come back through OutputEvent(), which hands their payload to the stream or to a
 * channel. Redraw areas gather in m_redraw under the server's state lock until TakeRedrawRects()
 * collects them.
 */
#include "crdpclient.h"

#include "crdpdmap.h"
#include "crdpscard.h"
#include "log.h"
#include "output.h"
#include "shadowbuffer.h"
#include "desktop.h"
#include "utils.h"
#include "wire.h"

#include <cstring>

// The input context and the stream both work on the client data owned by m_tp, so m_tp must stay
// declared before them in the class: members are built in that order and destroyed in reverse.
CRDPClient::CRDPClient(CRDPDesktop* server, uint32_t id)
    : m_server(server), m_tp(server, this), m_stream(&m_tp), m_id(id) {
    m_input.SetClientData(&m_tp.Data());
    m_stream.SetClientData(&m_tp.Data());
}

CRDPClient::~CRDPClient() {
    // A redirection that was handed over but never sent is still owned here.
    crdpRedirectionFree(m_redirection.exchange(nullptr));
    m_pointerCache.Free();
}

int CRDPClient::Attach(CRDPTransport* transport, CRDPTRANSPORTID id) {
    m_connectionId = id;
    m_input.Bind(transport, id);
    m_stream.Bind(transport, id);
    m_stream.SetChannelId(CRDP_MCS_IO_CHANNEL);
    for (int i = 0; i < CRDP_CHANNEL_COUNT; i++) m_tp.Channel(i)->Bind(transport, id);
    return 0;
}

void CRDPClient::NotifyConnected() {
    // Disable() reports the disconnect only when this is set, so each ClientConnect() is paired
    // with one ClientDisconnect().
    m_connected = true;
    m_server->ClientConnect(this);
}

int32_t CRDPClient::UseFlag(int context) const {
    return context == CRDP_CONTEXT_INPUT ? m_useInput.load() : m_useOutput.load();
}

bool CRDPClient::ThreadContextTake(int context) {
    // A context other than input means output here. The take fails at once, without waiting, both
    // when another thread holds the flag and when the client is disabled.
    std::atomic<int32_t>& flag = context == CRDP_CONTEXT_INPUT ? m_useInput : m_useOutput;
    int32_t expected = CRDP_USE_FREE;
    return flag.compare_exchange_strong(expected, CRDP_USE_TAKEN);
}

void CRDPClient::ThreadContextRelease(int context) {
    // Unlike the take, an unknown context is not treated as output: it yields no flag and ends in
    // the log and the assertion below.
    std::atomic<int32_t>* flag = context == CRDP_CONTEXT_INPUT    ? &m_useInput
                                 : context == CRDP_CONTEXT_OUTPUT ? &m_useOutput
                                                                  : nullptr;
    // Only taken may become free. If the flag was disabled in the meantime the exchange fails and
    // leaves the value it found in `expected`, which is what the log prints.
    int32_t expected = CRDP_USE_TAKEN;
    if (flag && flag->compare_exchange_strong(expected, CRDP_USE_FREE)) return;
    crdpLog("Failed to release the client. Status 0x%x, Context 0x%x!!!\n", flag ? unsigned(expected) : 0u,
            unsigned(context));
    CrtAssertFailed("client use flag released without being held");
}

// Moves the flag from free to disabled and leaves it there, so success also locks out every later
// ThreadContextTake(). A flag that is disabled already counts as success. With 10001 tries and a
// sleep of 1 ms after each, a holder has at least ten seconds to let go before the timeout.
int CRDPClient::WaitContextFree(int context) {
    std::atomic<int32_t>& flag = context == CRDP_CONTEXT_INPUT ? m_useInput : m_useOutput;
    for (int i = 0; i < 10001; i++) {
        int32_t expected = CRDP_USE_FREE;
        if (flag.compare_exchange_strong(expected, CRDP_USE_DISABLED) || expected == CRDP_USE_DISABLED) return 0;
        CrtThreadSleep(1);
    }
    crdpLog("DisableStatus timed out %d!!!\n", 10000);
    return CRT_E_TIMEOUT;
}

bool CRDPClient::PauseOutput() {
    for (int i = 0; i < 10001; i++) {
        int32_t expected = CRDP_USE_FREE;
        if (m_useOutput.compare_exchange_strong(expected, CRDP_USE_DISABLED)) return true;
        // The flag belongs to whoever disabled it. Call ResumeOutput() only after a true result,
        // because it frees any disabled flag and would otherwise reopen a client that is being
        // disconnected.
        if (expected == CRDP_USE_DISABLED) return false;
        CrtThreadSleep(1);
    }
    return false;
}

void CRDPClient::ResumeOutput() {
    int32_t expected = CRDP_USE_DISABLED;
    m_useOutput.compare_exchange_strong(expected, CRDP_USE_FREE);
}

// Called by the holder of the output flag, whose hold turns into the disabled state, so it must
// not call ThreadContextRelease() for output afterwards. The wait for the input flag has no limit:
// a thread that holds that flag itself would spin here for ever.
void CRDPClient::ThreadContextDisable() {
    int32_t expected = CRDP_USE_TAKEN;
    m_useOutput.compare_exchange_strong(expected, CRDP_USE_DISABLED);
    for (;;) {
        expected = CRDP_USE_FREE;
        if (m_useInput.compare_exchange_strong(expected, CRDP_USE_DISABLED) || expected == CRDP_USE_DISABLED) break;
        CrtThreadSleep(1);
    }
    // Set last, once both gates are closed; ProcessIncoming() picks it up and runs Reactivate().
    m_reactivate.exchange(1);
}

// Activation and reactivation hand the client to the other threads: only from the
// disabled state, so that a disconnect under way keeps it.
void CRDPClient::EnableUse() {
    int32_t expected = CRDP_USE_DISABLED;
    m_useInput.compare_exchange_strong(expected, CRDP_USE_FREE);
    // A failed exchange overwrites `expected` with the value found, so it has to be set again
    // before the second flag is tried.
    expected = CRDP_USE_DISABLED;
    m_useOutput.compare_exchange_strong(expected, CRDP_USE_FREE);
}

// Both flags are claimed before the channels are reset, since other threads use those channels
// while holding a flag. The flags stay disabled afterwards.
int CRDPClient::Disable() {
    int rc = WaitContextFree(CRDP_CONTEXT_INPUT);
    if (rc >= 0) rc = WaitContextFree(CRDP_CONTEXT_OUTPUT);
    m_tp.Reset();
    m_videoTsmf.Reset();
    m_tsmfRaw.Reset();
    m_utcinfo.Reset();
    m_touch.Reset();
    pointerClientFree(this);
    // The exchange makes the release of the video handler happen once for each activation, even if
    // Disable() runs again.
    if (m_videoActive.exchange(false)) videoHandlerRelease(m_server->Shadow().GetVideoHandler());
    // Never null: the inline forwarders in the class call through m_video without a check, so the
    // null channel takes over.
    m_video = &m_videoNull;
    if (m_connected) {
        m_server->ClientDisconnect(this);
        m_connected = false;
    }
    return rc;
}

void CRDPClient::Redirect(CRDPRedirection* redirection) {
    // The record is stored before the request bit is set, so a thread that sees the bit finds the
    // record. A second redirection that arrives before the first was sent replaces and frees it.
    crdpRedirectionFree(m_redirection.exchange(redirection));
    RequestFlags(CRDP_REQUEST_REDIRECT);
}

void CRDPClient::SendPendingRedirection() {
    CRDPRedirection* r = m_redirection.exchange(nullptr);
    if (!r) return;
    m_input.Reset();
    m_tp.SendRedirection(&m_input, *r);
    crdpRedirectionFree(r);
}

int CRDPClient::ProcessIncoming(uint32_t events) {
    // Takes and clears all bits in one step, so a request set after this point is kept for the
    // next call.
    uint32_t requests = m_requests.exchange(0);
    if (requests & CRDP_REQUEST_REDIRECT) {
        SendPendingRedirection();
        // A redirection always ends in a disconnect: request 4 becomes 4 | 1 = 5, and the branch
        // below sends the logoff and returns CRDP_DISCONNECT. A reconnect request alone does not
        // end the call, and the events are still processed.
        requests |= CRDP_REQUEST_DISCONNECT;
    }
    if (requests & CRDP_REQUEST_RECONNECT) {
        m_input.Reset();
        m_tp.SendEmptyRedirection(&m_input);
    }
    if (requests & CRDP_REQUEST_DISCONNECT) {
        // Closes the gates before the logoff so that no other thread can take the client any more.
        // The output flag is tried only if the input flag could be had.
        if (WaitContextFree(CRDP_CONTEXT_INPUT) >= 0) WaitContextFree(CRDP_CONTEXT_OUTPUT);
        m_input.Reset();
        m_tp.SendLogoff(&m_input, 1);
        return CRDP_DISCONNECT;
    }
    int rc = 0;
    if (events & CRDP_TRANSPORT_EVENT_READ) {
        rc = m_tp.ProcessPacket(&m_input);
        if (rc < 0) {
            crdpLog("Failed to process incoming RDP packet: %Rrc!!!\n", rc);
            DumpBadPacket();
            return rc;
        }
        if (rc == CRDP_DISCONNECT) return rc;
    }
    int32_t expected = 1;
    // While an activation is pending the exchange is not even tried, so the reactivation request
    // stays set. In the call that receives CRDP_CONNECTION_READY this test still sees the pending
    // state; the request is served by the next call, after CompleteActivation() has cleared it.
    if (!m_activationPending && m_reactivate.compare_exchange_strong(expected, 0)) Reactivate();
    if (rc == CRDP_CONNECTION_READY) CompleteActivation();
    return 0;
}

void CRDPClient::LogonDone() {
    m_loggedOn = true;
    if (m_input.Transport()) m_input.Transport()->LogonDone(m_connectionId);
}

// Before logon anyone may send bad packets at the cost of a connection each, so their
// dumps are limited, server-wide, to a few a minute.
void CRDPClient::DumpBadPacket() {
    if (!m_loggedOn) {
        uint32_t suppressed = 0;
        if (!m_server->PreLogonDumps().Allow(CrtTimeMilliTS(), &suppressed)) return;
        if (suppressed) crdpLog("%u packet dumps before logon were left out.\n", suppressed);
    }
    m_input.DumpRead();
}

// After a guest screen change: a standard client keeps its desktop and gets the new
// picture placed in it; an rdesktop-like client is activated again at the new size.
void CRDPClient::Reactivate() {
    CRDPClientDesktopMap* map = m_tp.DesktopMap();
    if (map) {
        map->Initialize();
        map->Update();
    }
    if (IsRdesktop()) {
        // Returns with both use flags still disabled. They are freed in CompleteActivation(), once
        // the client has answered at the new size, so nothing is drawn for the old size in
        // between.
        m_activationPending = true;
        m_input.Reset();
        m_tp.SendDemandActive(&m_input);
        return;
    }
    // A null rectangle asks for a full redraw. It is recorded before the flags are freed and the
    // output side is woken.
    AddRedrawRect(nullptr, false, 0);
    EnableUse();
    m_server->PostOutputAndWake(CRDP_OUT_VIDEO_ACTIVATED, 0, nullptr, 0);
}

void CRDPClient::CompleteActivation() {
    m_stream.Reset();
    CRDPClientDesktopMap* map = m_tp.DesktopMap();
    if (map && map->Kind() == CRDPClientDesktopMap::kMultiMonitor) {
        m_input.Reset();
        m_tp.SendMonitorLayout(&m_input);
    }
    // Places the screens before EnableUse() lets the output side read the map.
    if (map) map->Update();
    pointerClientReset(this);
    m_activationPending = false;
    EnableUse();
    // After the use flags: the output events the channels post must find the client.
    OpenChannels();
    // Only 8-bit colour works through a palette, and the client needs it before the first picture.
    if (m_tp.BitsPerPixel() == 8) m_server->PostOutput(CRDP_OUT_PALETTE, m_id, nullptr, 0);
    const uint32_t currentPointer = 0;
    m_server->PostOutput(CRDP_OUT_POINTER, m_id, &currentPointer, sizeof currentPointer);
    AddRedrawRect(nullptr, false, 0);
    m_server->PostOutputAndWake(CRDP_OUT_VIDEO_ACTIVATED, 0, nullptr, 0);
}

// The channels go live in this order once the client is active: the dynamic channels
// register first, so that their create requests follow the multiplexer's capabilities
// request as soon as the client answers it.
void CRDPClient::OpenChannels() {
    m_tp.Audio().SendFormats();
    m_tp.Usb().Activate();
    m_tp.Clipboard().SendFormatsIfNeeded();
    // Device redirection, like the channels around it, is opened regardless of the disable flags
    // read by QueryDisableFlags(); those are tested in StartChannels().
    m_tp.Rdpdr().Open();
    m_utcinfo.Open();
    if (m_server->VideoIn().Offered()) m_videoIn.Open();
    m_touch.Open();
    m_tp.Dvc().SendCapabilities();
    m_videoNull.Init();
    m_videoZorflsh.Init();
    // The callback is registered before the channel opens, so that its first event already has a
    // receiver.
    m_tp.Zorflsh().SetCallback(VideoChannelZorFlsh::ChannelEvent, &m_videoZorflsh);
    m_tp.Zorflsh().Open();
    m_videoTsmf.Init();
}

// Reads the switches filled in by QueryDisableFlags(), which therefore has to run first.
void CRDPClient::StartChannels() {
    if (!m_audioDisabled) m_tp.Audio().Start();
    if (!m_usbDisabled) m_tp.Usb().Start();
    if (!m_clipboardDisabled) m_tp.Clipboard().Start();
    if (!m_rdpdrDisabled) {
        m_tp.Rdpdr().SetSmartCardSink(&m_server->SmartCard());
        m_tp.Rdpdr().Start();
    }
    m_tp.Dvc().Start();
    m_tp.Zorflsh().Start();
}

void CRDPClient::SuppressDisplay(bool suppress) {
    m_displaySuppressed = suppress;
    m_server->PostOutput(suppress ? CRDP_OUT_DISPLAY_OFF : CRDP_OUT_DISPLAY_ON, m_id, nullptr, 0);
}

int CRDPClient::VideoChannelEvent(uint32_t event, VideoChannel* channel) {
    if (event == 1) {
        m_videoActive = true;
        return 0;
    }
    if (event != 0) return CRT_E_NOT_SUPPORTED;
    const char* name = channel->VideoChannelName();
    // A name that matches neither channel selects the null channel, which keeps m_video valid.
    m_video = strcmp(name, "TSMF") == 0      ? static_cast<VideoChannel*>(&m_videoTsmf)
              : strcmp(name, "ZORFLSH") == 0 ? static_cast<VideoChannel*>(&m_videoZorflsh)
                                             : &m_videoNull;
    // The name is remembered so that selecting the same channel again does not log again.
    if (strcmp(name, m_videoName) != 0) {
        CrtStrCopy(m_videoName, sizeof m_videoName, name);
        CRDP_LOG_LIMITED(16, "Supported video redirection channel [%s]\n", m_videoName);
    }
    return 0;
}

void clientQueryFeature(bool* flag, const char* name, uint32_t clientId, CRDPDesktop* server) {
    char prefixed[CRDE_NAMED_PROPERTY_BLOCK];
    char* value = nullptr;
    int rc = CrtStrCopy(prefixed, sizeof prefixed, "Property/");
    // The strict comparison leaves room for the terminator: "Property/" (9) and
    // "Client/DisableUSB" (17) make 26 characters and need 27 bytes. A name that does not fit
    // skips the prefixed query and goes on to the plain one.
    if (rc >= 0 && strlen(prefixed) + strlen(name) < sizeof prefixed) {
        strcat(prefixed, name);
        rc = server->QueryPropertyNamed(clientId, prefixed, &value, nullptr);
    } else {
        rc = CRT_E_BUFFER_OVERFLOW;
    }
    // The plain name is a fallback for a prefixed property that is missing or empty. The first
    // value is freed and the pointer cleared before it is reused.
    if (rc < 0 || !*value) {
        CrtMemFree(value);
        value = nullptr;
        if (server->QueryPropertyNamed(clientId, name, &value, nullptr) < 0) return;
    }
    // Any other value leaves the flag as it was; nothing here sets it to false.
    if (strcmp(value, "1") == 0) {
        *flag = true;
        crdpLog("feature: %s\n", name);
    }
    CrtMemFree(value);
}

void CRDPClient::QueryDisableFlags() {
    const struct {
        bool* flag;
        const char* name;
    } features[6] = {
        {&m_displayDisabled, "Client/DisableDisplay"},     {&m_inputDisabled, "Client/DisableInput"},
        {&m_audioDisabled, "Client/DisableAudio"},         {&m_usbDisabled, "Client/DisableUSB"},
        {&m_clipboardDisabled, "Client/DisableClipboard"}, {&m_rdpdrDisabled, "Property/Client/DisableRDPDR"}};
    for (auto& f : features) clientQueryFeature(f.flag, f.name, m_id, m_server);
}

void CRDPClient::AddRedrawRect(const CRDPRect* rect, bool screenFlag, uint32_t screen) {
    auto merge = [](CRDPRect& into, const CRDPRect& r) { into = crdpRectUnion(into, r); };
    CRDPLockGuard guard(m_server->StateLock());
    if (!guard.Held()) return;
    if (screenFlag && rect) {
        if (m_redraw.screenCount < 32)
            m_redraw.screens[m_redraw.screenCount++] = {*rect, screen};
        else
            merge(m_redraw.screens[31].rect, *rect);
    } else if (rect) {
        // The record never overflows: once eight rectangles are held, further ones are merged into
        // the last slot. The area redrawn may grow, but no request is lost.
        if (m_redraw.clientCount < 8)
            m_redraw.client[m_redraw.clientCount++] = *rect;
        else
            merge(m_redraw.client[7], *rect);
    } else {
        m_redraw.redrawAll = 1;
    }
}

int CRDPClient::TakeRedrawRects(CRDPRedrawRecord* out) {
    CRDPLockGuard guard(m_server->StateLock());
    if (!guard.Held()) return CRT_E_INVALID_PARAMETER;
    *out = m_redraw;
    // Clearing the counts is enough, as the rectangles left in the arrays are not read beyond
    // them. Copy and reset share one lock, so no rectangle can slip in between and vanish.
    m_redraw.clientCount = m_redraw.screenCount = m_redraw.redrawAll = 0;
    return 0;
}

void CRDPClient::OutputEvent(const ::OutputEvent* ev) {
    switch (ev->type) {
    case CRDP_OUT_POINTER:
        if (ev->data && ev->cbData >= 4) pointerOutput(this, crdpGetU32(static_cast<const uint8_t*>(ev->data)));
        break;
    case CRDP_OUT_AUDIO_VOLUME: {
        // Missing data becomes a reader of length 0, whose reads fail, so no volume is sent.
        CRDPReader in(static_cast<const uint8_t*>(ev->data), ev->data ? ev->cbData : 0);
        uint16_t left, right;
        if (in.U16(&left) && in.U16(&right)) m_tp.Audio().SendVolume(left, right);
        break;
    }
    case CRDP_OUT_PALETTE: m_stream.WritePalette(); break;
    case CRDP_OUT_AUDIO_COMPLETION:
        if (ev->data && ev->cbData >= 1) m_tp.Audio().OnCompletion(*static_cast<const uint8_t*>(ev->data));
        break;
    case CRDP_OUT_SYNCHRONIZE: m_stream.WriteSynchronize(); break;
    case CRDP_OUT_USB:
        if (ev->data) m_tp.Usb().SendRequest(static_cast<const uint8_t*>(ev->data), ev->cbData);
        break;
    case CRDP_OUT_CLIPBOARD:
        if (ev->data && ev->cbData >= sizeof(CRDPClipboardEvent)) {
            CRDPClipboardEvent record;
            // Copied out rather than cast, because the payload of an event need not be aligned for
            // the record.
            memcpy(&record, ev->data, sizeof record);
            m_tp.Clipboard().OutputEvent(record);
        }
        break;
    case CRDP_OUT_RDPDR_IO:
        if (ev->data) m_tp.Rdpdr().SendIoRequest(static_cast<const uint8_t*>(ev->data), ev->cbData);
        break;
    case CRDP_OUT_CLIPBOARD_PACKET:
        if (ev->data) m_tp.Clipboard().SendPacket(static_cast<const uint8_t*>(ev->data), ev->cbData);
        break;
    case CRDP_OUT_DVC_CAPABILITIES:
        if (ev->data && ev->cbData >= 4) m_tp.Dvc().OnCapabilities(crdpGetU32(static_cast<const uint8_t*>(ev->data)));
        break;
    case CRDP_OUT_AUDIO_INPUT_PDU: m_audioInput.SendPDU(static_cast<const uint8_t*>(ev->data), ev->cbData); break;
    case CRDP_OUT_AUDIO_INPUT_OPEN: m_audioInput.OutputOpen(ev->data, ev->cbData); break;
    case CRDP_OUT_AUDIO_INPUT_CLOSE: m_audioInput.OutputClose(); break;
    case CRDP_OUT_TSMF_RAW:
        if (ev->data) m_tsmfRaw.Send(static_cast<const uint8_t*>(ev->data), ev->cbData);
        break;
    case CRDP_OUT_UTCINFO:
        if (ev->data) m_utcinfo.Send(static_cast<const uint8_t*>(ev->data), ev->cbData);
        break;
    case CRDP_OUT_CALL: {
        PFNCRDPOUTPUTCALL fn = nullptr;
        // The payload starts with the function pointer itself, and the function gets the whole
        // payload including that pointer, so its own arguments follow behind it.
        if (ev->data && ev->cbData >= sizeof fn) memcpy(&fn, ev->data, sizeof fn);
        if (fn) fn(this, ev->data);
        break;
    }
    default: break;  // the channels these events are meant for are not served on this build
    }
}

int CRDPClient::OutputBitmap(uint32_t screen, const CRDPBitmapCompressed& bitmap, int32_t x, int32_t y) {
    if (DisplayDisabled()) return CRT_E_NOT_SUPPORTED;
    return m_tp.OutputBitmap(screen, &m_stream, bitmap, x, y);
}

int CRDPClient::OutputOrder(uint32_t screen, int32_t code, const uint8_t* record, uint32_t length) {
    if (DisplayDisabled()) return CRT_E_NOT_SUPPORTED;
    // The length is not passed on, so a record that is too short has to be refused here.
    if (screen > 15 || length < CRDP_FILL_RECORD_SIZE) return CRT_E_INVALID_PARAMETER;
    return m_tp.OutputOrder(screen, &m_stream, code, record);
}

bool CRDPClient::ShowsScreen(uint32_t screen) {
    CRDPClientDesktopMap* map = m_tp.DesktopMap();
    // Without a map nothing is shown yet, so the answer is false.
    return map && (map->Kind() == CRDPClientDesktopMap::kMultiMonitor || m_tp.ScreenId() == screen);
}
