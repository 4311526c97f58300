/*
 * Talks to the client over the dynamic channel "UTCINFO" in small typed messages. Open registers
 * the channel, and its opened event makes Greet post the server's capabilities. Client messages
 * pass from OnDVC to OnMessage, which picks a handler by the type byte; the handlers post output
 * events, report to the host or change the client's session data. A channel id of 0 means there is
 * no channel, and Send then does nothing.
 */
#include "utcinfo.h"

#include "crdpclient.h"
#include "crdpdmap.h"
#include "desktop.h"
#include "drdynvc.h"
#include "log.h"
#include "output.h"
#include "shadowbuffer.h"
#include "wire.h"

#include <cstring>

namespace {

// Type 0 only goes out, from Greet. Should a client send it, OnMessage answers kUnknownMessage as
// for any type outside 1 to 7.
enum : uint8_t {
    kServerCapabilities = 0,
    kClientCapabilities = 1,
    kVideoFlag = 2,
    kAttach = 3,
    kMonitorLayout = 4,
    kVideoSettings = 5,
    kClientName = 6,
    kClientInformation = 7,
};

constexpr uint8_t kServerVersion = 2;
constexpr uint32_t kServerGeneralCapabilities = 1;
// Every message starts with its type and its 32-bit total length.
constexpr uint32_t kHeader = 5;
// Results of messages the channel does not know, or that break their own layout.
constexpr int kUnknownMessage = -36;
constexpr int kBadMessage = -255;

// A text of the client: a 16-bit byte length (at least 2, even, fitting) and UTF-16
// that ends with a zero unit. Null on any violation.
CRDPRuntimePtr<char> read_text(CRDPReader& in) {
    uint16_t cb;
    const uint8_t* units;
    // The length counts the closing zero unit: an empty text is 02 00 00 00, and "A" is 04 00 41
    // 00 00 00. This is why a length below 2 is refused.
    if (!in.U16(&cb) || cb < 2 || cb % 2 || !in.Bytes(cb, &units) || units[cb - 2] || units[cb - 1]) return nullptr;
    char* text = nullptr;
    if (crdpUtf16LeToUtf8(units, cb, &text) < 0) return nullptr;
    return CRDPRuntimePtr<char>(text);
}

}  // namespace

int UTCInfoClient::Open() {
    uint8_t id = 0;
    int rc = m_client->Protocol().Dvc().RegisterChannel("UTCINFO", OnDVC, this, &id);
    m_channelId = id;
    return rc;
}

void UTCInfoClient::Reset() {
    m_channelId = 0;
    m_version = m_caps2Flag = 0;
    m_generalCaps = 0;
    m_caps2Value = 0;
}

int UTCInfoClient::OnDVC(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb) {
    auto* self = static_cast<UTCInfoClient*>(ctx);
    int rc = 0;
    switch (event) {
    case CRDP_DVC_OPENED: rc = self->Greet(); break;
    case CRDP_DVC_MESSAGE: rc = self->OnMessage(data, cb); break;
    case CRDP_DVC_CLOSED:
    case CRDP_DVC_REFUSED: self->m_channelId = 0; break;
    default: break;
    }
    // Each negative result ends up here. The log line is limited, so a client that keeps sending
    // bad messages cannot flood the log.
    if (rc < 0) CRDP_LOG_LIMITED(32, "UTCINFO: input %Rrc!!!\n", rc);
    return rc;
}

int UTCInfoClient::Greet() {
    // The header with version and set count takes 5 + 1 + 2 = 8 bytes, the first set 4 + 4 and the
    // second 4 + 3, which makes 23. A set's length field leaves out its own four-byte head, hence
    // the 4 and the 3. A new set must change this size and the count.
    uint8_t message[23];
    CRDPWriter w(message);
    w.U8(kServerCapabilities).U32(sizeof message).U8(kServerVersion).U16(2);
    w.U16(1).U16(4).U32(kServerGeneralCapabilities);
    w.U16(2).U16(3).U8(0).U16(uint16_t(m_client->Server()->Shadow().ScreenCount()));
    int rc = m_client->Server()->PostOutputAndWake(CRDP_OUT_UTCINFO, m_client->Id(), message, uint32_t(w.Length()));
    crdpLog("UTCINFO enabled\n");
    return rc;
}

int UTCInfoClient::Send(const uint8_t* data, uint32_t cb) {
    // The id is read once, so the value tested is the value used even if the channel closes in
    // between.
    uint8_t id = m_channelId;
    return id ? m_client->Protocol().Dvc().SendData(id, data, cb) : 0;
}

int UTCInfoClient::OnMessage(const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint8_t type;
    uint32_t length;
    // A message shorter than its header or its announced length is dropped with 0, not treated as
    // an error. Bytes beyond the announced length are tolerated, and the handlers get the full cb.
    if (cb < kHeader || !in.U8(&type) || !in.U32(&length) || cb < length) return 0;
    switch (type) {
    case kClientCapabilities: return OnCapabilities(data, cb);
    case kVideoFlag:
        // The flag is the single byte at offset 25, so 26 bytes are the least that will do.
        if (cb < 26) return kBadMessage;
        return m_client->Server()->PostOutput(CRDP_OUT_VIDEO_CLIENT_FLAG, m_client->Id(), data + 25, 1);
    case kAttach: return OnAttach(data, cb);
    case kMonitorLayout: return OnMonitorLayout(data, cb);
    case kVideoSettings: return OnVideoSettings(data, cb);
    case kClientName: return OnName(data, cb);
    case kClientInformation: return OnInformation(data, cb);
    default: return kUnknownMessage;
    }
}

int UTCInfoClient::OnCapabilities(const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint8_t version;
    uint16_t count;
    if (!in.Skip(kHeader) || !in.U8(&version) || !in.U16(&count)) return kBadMessage;
    if (version > kServerVersion) {
        // Nothing acts on the refusal: the client simply gets no answer.
        struct {
            uint32_t channel;
            int32_t status;
        } refusal{m_channelId.load(), CRT_E_NOT_SUPPORTED};
        m_client->Server()->PostOutputAndWake(CRDP_OUT_UTCINFO_STATUS, m_client->Id(), &refusal, sizeof refusal);
        return CRT_E_NOT_SUPPORTED;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint16_t setType, setLength;
        CRDPReader set;
        // Each set gets a reader of its own, and the main reader moves past the whole set. If set
        // 1 came with length 6, U32 would take four bytes and the other two would be passed over.
        bool fits = in.U16(&setType) && in.U16(&setLength) && in.Sub(setLength, &set);
        if (fits && setType == 1) {
            fits = set.U32(&m_generalCaps);
        } else if (fits && setType == 2) {
            fits = set.U8(&m_caps2Flag) && set.U16(&m_caps2Value);
        } else if (fits) {
            crdpLog("UTCINFO: ignored client capability set %d\n", int(setType));
        }
        // One bad set undoes the earlier ones too, so no half-read capabilities remain. m_version
        // is stored only after the loop and keeps its former value.
        if (!fits) {
            m_generalCaps = 0;
            m_caps2Flag = 0;
            m_caps2Value = 0;
            return CRT_E_INVALID_PARAMETER;
        }
    }
    m_version = version;
    crdpLog("UTCINFO client version %d, general capabilities 0x%08X\n", int(version), m_generalCaps);
    return 0;
}

int UTCInfoClient::OnAttach(const uint8_t* data, uint32_t cb) {
    // Too short is an error, but a value above 1 is ignored with 0. Of the two values left, 0
    // attaches and 1 detaches.
    if (cb < 6 || data[5] > 1) return cb < 6 ? kBadMessage : 0;
    bool attach = data[5] == 0;
    CRDPDesktop* server = m_client->Server();
    server->PostOutputAndWake(attach ? CRDP_OUT_DISPLAY_ON : CRDP_OUT_DISPLAY_OFF, m_client->Id(), nullptr, 0);
    return server->ReportAttach(m_client->Id(), attach);
}

int UTCInfoClient::OnMonitorLayout(const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint16_t width, height, count;
    const uint8_t* monitors;
    if (!in.Skip(kHeader) || !in.U16(&width) || !in.U16(&height) || !in.U16(&count) ||
        !in.Bytes(uint64_t(count) * CRDP_MONITOR_DEF_SIZE, &monitors))
        return kBadMessage;
    CRDPClientData& d = m_client->Protocol().Data();
    // Without a monitor layout the client counts as having one monitor. A message may move or
    // resize monitors but not change their number, and the refusal comes before any data is
    // touched.
    uint32_t current = d.MonitorLayout() ? d.MonitorCount() : 1;
    if (count != current) return CRT_E_NOT_SUPPORTED;
    // CRDP-OUT places pictures through the map: it waits while the map changes.
    bool paused = m_client->PauseOutput();
    d.SetDesktopWidth(width);
    d.SetDesktopHeight(height);
    if (d.MonitorLayout()) {
        d.SetMonitorCount(count);
        for (uint32_t i = 0; i < d.MonitorCount(); i++) d.SetMonitor(i, monitors + i * CRDP_MONITOR_DEF_SIZE);
    }
    if (CRDPClientDesktopMap* map = m_client->Protocol().DesktopMap()) {
        // The map is rebuilt only after the new size and monitors are in place, and before output
        // resumes.
        map->Initialize();
        map->Update();
    }
    // Output is resumed only if the call above paused it.
    if (paused) m_client->ResumeOutput();
    return 0;
}

int UTCInfoClient::OnVideoSettings(const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint32_t first, third;
    uint16_t second;
    if (!in.Skip(kHeader) || !in.U32(&first) || !in.U16(&second) || !in.U32(&third)) return kBadMessage;
    uint8_t record[12];
    CRDPWriter w(record);
    // The fields take 4 + 2 + 4 = 10 bytes; the zero unit fills the record to its 12.
    w.U32(first).U16(second).U32(third).U16(0);
    return m_client->Server()->PostOutputAndWake(CRDP_OUT_VIDEO_CLIENT_SETTINGS, m_client->Id(), record, sizeof record);
}

int UTCInfoClient::OnName(const uint8_t* data, uint32_t cb) {
    // Nine bytes are the least: the header of 5, a text length of 2 and the closing zero unit of
    // 2.
    if (cb <= 8) return kBadMessage;
    CRDPReader in(data, cb);
    in.Skip(kHeader);
    CRDPRuntimePtr<char> name = read_text(in);
    if (!name) return kBadMessage;
    m_client->Protocol().SetClientName(name.get());
    return m_client->Server()->ReportClientInfo(m_client->Id(), name.get(), nullptr, nullptr, nullptr);
}

int UTCInfoClient::OnInformation(const uint8_t* data, uint32_t cb) {
    // The header and four empty texts of 4 bytes each make 21.
    if (cb < 21) return kBadMessage;
    CRDPReader in(data, cb);
    in.Skip(kHeader);
    CRDPRuntimePtr<char> texts[4];
    // All four texts are read before the first is used, so a bad one leaves the client's name
    // unchanged and the host hears nothing.
    for (auto& text : texts)
        if (!(text = read_text(in))) return kBadMessage;
    m_client->Protocol().SetClientName(texts[0].get());
    return m_client->Server()->ReportClientInfo(m_client->Id(), texts[0].get(), texts[1].get(), texts[2].get(),
                                                texts[3].get());
}
