/*
 * Runs the microphone channel's handshake and hands its results to the host. Open packs the host's
 * format and registers the channel with a Request as its callback context; from there the client's
 * PDUs drive OnMessage through version, formats, open and data. Replies go out as posted events:
 * Post puts the channel id in front and SendPDU takes it off again. The Request lives until the
 * multiplexer reports the channel closed or refused, whereas the kept channel id lasts until
 * OutputClose.
 */
#include "audioin.h"

#include "crdpclient.h"
#include "desktop.h"
#include "drdynvc.h"
#include "log.h"
#include "output.h"
#include "wire.h"

#include <cstring>

namespace {

enum : uint8_t { kVersion = 0x01, kFormats = 0x02, kOpen = 0x03, kOpenReply = 0x04, kData = 0x06 };
constexpr uint32_t kFormatBytes = 18;  // AUDIO_FORMAT without extra data

}  // namespace

struct AudioInput::Request {
    Request* next;
    AudioInput* owner;
    AudioInputOpenRecord host;
    uint32_t formatWord;  // rate | channels << 16 | bits << 20
    uint8_t channelId;
    uint8_t format[kFormatBytes];
};

AudioInput::~AudioInput() {
    // Frees the requests whose channels have not reported closed; Release has already unlinked the
    // others.
    CRDPLockGuard guard(m_lock);
    while (Request* r = m_requests) {
        m_requests = r->next;
        CrtMemFree(r);
    }
}

int AudioInput::Open(const AudioInputOpenRecord& host) {
    if (m_channelId.load()) return CRT_E_WRONG_STATE;
    // 44100 Hz, stereo, 16 bits arrives as 0x0102AC44: the low 16 bits are the rate, the next 4
    // the channels and the 8 above them the sample size.
    uint32_t rate = host.format & 0xFFFF, channels = host.format >> 16 & 0xF, bits = host.format >> 20 & 0xFF;
    if ((channels != 1 && channels != 2) || (bits != 8 && bits != 16)) return CRT_E_INVALID_PARAMETER;
    auto* r = static_cast<Request*>(CrtMemAllocZTag(sizeof(Request), CRT_MEM_TAG));
    if (!r) return CRT_E_NO_MEMORY;
    r->owner = this;
    r->host = host;
    r->formatWord = rate | channels << 16 | bits << 20;
    CRDPWriter w(r->format);
    // For 44100 Hz, stereo, 16 bits this gives 176400 bytes a second and blocks of 4 bytes; the
    // seven fields fill the 18 bytes exactly.
    w.U16(1).U16(uint16_t(channels)).U32(rate).U32(rate * channels * bits / 8).U16(uint16_t(channels * bits / 8));
    w.U16(uint16_t(bits)).U16(0);
    uint8_t id = 0;
    int rc = m_client->Protocol().Dvc().RegisterChannel("AUDIO_INPUT", OnDVCData, r, &id);
    if (rc < 0) {
        CrtMemFree(r);
        return rc;
    }
    r->channelId = id;
    m_channelId = id;
    CRDPLockGuard guard(m_lock);
    r->next = m_requests;
    m_requests = r;
    return 0;
}

void AudioInput::OutputOpen(const void* data, uint32_t cb) {
    AudioInputOpenRecord host;
    if (!data || cb < sizeof host) return;
    memcpy(&host, data, sizeof host);
    if (Open(host) < 0 && host.forward)
        host.forward(host.server, host.audioInCtx, m_client->Id(), CRDP_AUDIOIN_CLOSED, nullptr, 0);
}

void AudioInput::OutputClose() {
    // The exchange makes a second close do nothing. The request stays listed, as it remains the
    // callback's context until the closed event.
    if (uint8_t id = m_channelId.exchange(0)) m_client->Protocol().Dvc().CloseChannel(id);
}

void AudioInput::SendPDU(const uint8_t* data, uint32_t cb) {
    if (!data || cb < 2 || data[0] == 0) return;
    m_client->Protocol().Dvc().SendData(data[0], data + 1, cb - 1);
}

int AudioInput::Post(const Request* request, const uint8_t* pdu, uint32_t cb) {
    // One byte for the channel id and room for the longest PDU built here, the 29 bytes of the
    // formats.
    uint8_t event[1 + 32];
    if (cb + 1 > sizeof event) return CRT_E_BUFFER_OVERFLOW;
    event[0] = request->channelId;
    memcpy(event + 1, pdu, cb);
    return m_client->Server()->PostOutputAndWake(CRDP_OUT_AUDIO_INPUT_PDU, m_client->Id(), event, cb + 1);
}

void AudioInput::Tell(const Request* request, uint32_t event, const void* data, uint32_t cb) {
    if (request->host.forward)
        request->host.forward(request->host.server, request->host.audioInCtx, m_client->Id(), event, data, cb);
}

void AudioInput::Release(Request* request) {
    {
        CRDPLockGuard guard(m_lock);
        for (Request** p = &m_requests; *p; p = &(*p)->next)
            if (*p == request) {
                *p = request->next;
                break;
            }
    }
    CrtMemFree(request);
}

int AudioInput::OnDVCData(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb) {
    auto* request = static_cast<Request*>(ctx);
    AudioInput* self = request->owner;
    switch (event) {
    case CRDP_DVC_OPENED: {
        uint8_t pdu[5];
        CRDPWriter(pdu).U8(kVersion).U32(1);
        return self->Post(request, pdu, sizeof pdu);
    }
    case CRDP_DVC_MESSAGE: return self->OnMessage(request, data, cb);
    case CRDP_DVC_CLOSED:
    case CRDP_DVC_REFUSED:
        // The channel id stays kept until the host closes, so that it closes before it
        // opens again.
        self->Tell(request, CRDP_AUDIOIN_CLOSED, nullptr, 0);
        // Comes last because it frees the request that Tell reads; the context must not be used
        // afterwards.
        self->Release(request);
        return 0;
    default: return 0;
    }
}

int AudioInput::OnMessage(Request* request, const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint8_t type;
    if (!in.U8(&type)) return 0;
    switch (type) {
    case kVersion: {
        if (cb < 5) return 0;
        uint8_t pdu[29];
        CRDPWriter w(pdu);
        // 1 + 4 + 4 + 18 + 2 bytes make the 29 of the buffer: a count of one format, a zero field,
        // the format and two zero bytes.
        w.U8(kFormats).U32(1).U32(0).Bytes(request->format, kFormatBytes).Zero(2);
        return Post(request, pdu, sizeof pdu);
    }
    case kFormats: {
        // The client's list is not looked at: the host's format is offered as format 0.
        if (cb < 9) return 0;
        uint8_t pdu[27];
        CRDPWriter w(pdu);
        w.U8(kOpen).U32(request->host.samplesPerBlock).U32(0).Bytes(request->format, kFormatBytes);
        return Post(request, pdu, sizeof pdu);
    }
    case kOpenReply: {
        uint32_t result;
        if (cb <= 4 || !in.U32(&result)) return 0;
        // A non-zero result is a refusal: the close is queued for CRDP-OUT, and the host is told
        // by the closed event, not from here.
        if (result != 0) {
            CRDP_LOG_LIMITED(16, "AUDIO_INPUT: SNDIN_OPEN_REPLY Result 0x%08X\n", result);
            const uint8_t zero[8] = {};
            return m_client->Server()->PostOutputAndWake(CRDP_OUT_AUDIO_INPUT_CLOSE, m_client->Id(), zero, sizeof zero);
        }
        uint8_t word[4];
        CRDPWriter(word).U32(request->formatWord);
        Tell(request, CRDP_AUDIOIN_OPENED, word, sizeof word);
        return 0;
    }
    // No copy is made here: the host gets a pointer into the callback's buffer, just past the type
    // byte.
    case kData: Tell(request, CRDP_AUDIOIN_DATA, in.Cursor(), uint32_t(in.Left())); return 0;
    default: return 0;
    }
}
