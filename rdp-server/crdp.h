// CRDPTP: the per-client protocol object, from the X.224 Connection Request to the
// active share. It is the layer stack of one connection: X.224 with the security
// negotiation, the MCS domain and the GCC user-data exchange (crdp.cpp), standard RDP
// security (secure.cpp), and the share layer: logon, capability exchange, data PDUs
// and the static channels (share.cpp). The client object hands ProcessPacket one
// complete packet at a time on CRDP-IN. Senders on other threads (CRDP-OUT flushing a
// stream or a channel) reach it only through SendShareData and SendToChannel, whose
// security send is serialised by the security layer's send lock.
#pragma once
#include "audio.h"
#include "channel.h"
#include "clientdata.h"
#include "clipboard.h"
#include "drdynvc.h"
#include "lock.h"
#include "orders.h"
#include "secure.h"
#include "rdpdr.h"
#include "usb.h"
#include "stream.h"
#include "wire.h"
#include "zorflsh.h"

class CRDPBitmapCompressed;
class CRDPClient;
class CRDPClientDesktopMap;
class CRDPDesktop;
class CRDPInputCtx;

// A server redirection as it goes on the wire: texts as UTF-16 with their terminating
// zero unit, the load-balance info as raw bytes. A field without data is left out.
// One allocation (crdpRedirectionCreate); crdpRedirectionFree wipes the password.
struct CRDPRedirection {
    struct Field {
        const uint8_t* data;
        uint32_t cb;
    };
    uint32_t sessionId;
    Field address, loadBalanceInfo, user, domain, password;
};
int crdpRedirectionCreate(const char* server, const char* user, const char* domain, const char* password,
                          uint32_t sessionId, const char* cookie, CRDPRedirection** out);
void crdpRedirectionFree(CRDPRedirection* r);

// The static channels, in the order names are matched and data is routed.
enum CRDPStaticChannel : int {
    CRDP_CHANNEL_AUDIO,
    CRDP_CHANNEL_USB,
    CRDP_CHANNEL_CLIPBOARD,
    CRDP_CHANNEL_DVC,
    CRDP_CHANNEL_ZORFLSH,
    CRDP_CHANNEL_RDPDR,
    CRDP_CHANNEL_COUNT
};

// Peer-announced totals above this are refused before anything is allocated for them.
constexpr uint32_t CRDP_MAX_CHANNEL_MESSAGE = 16u << 20;

class CRDPTP : public CRDPShareSender {
public:
    CRDPTP(CRDPDesktop* owner, CRDPClient* client);
    ~CRDPTP() override;
    void Reset();
    int ProcessPacket(CRDPInputCtx* ctx);

    // The send side of the layers; every share-layer sender goes through SecSend.
    // header is the fast-path header byte, or 3 for the slow path.
    int IsoSend(uint8_t header, CRDPCtx* ctx);
    int McsSend(uint8_t header, CRDPCtx* ctx);
    // The framing of those two alone, for a sender that holds the send lock.
    int IsoFrame(uint8_t header, CRDPCtx* ctx);
    int McsFrame(uint8_t header, CRDPCtx* ctx);
    int McsSendDisconnect(CRDPCtx* ctx);
    int SecSend(uint8_t header, CRDPCtx* ctx, uint32_t flags);
    int RegisterChannel(const char* name, uint32_t options, uint16_t id);

    // PDUs the server sends on its own.
    int SendDemandActive(CRDPInputCtx* ctx);
    int SendMonitorLayout(CRDPInputCtx* ctx);
    void SendLogoff(CRDPInputCtx* ctx, uint32_t reason);
    int SendRedirection(CRDPInputCtx* ctx, const CRDPRedirection& r);
    int SendEmptyRedirection(CRDPInputCtx* ctx);
    int SendToChannel(CRDPOutputCtx* ctx, uint16_t channelId, uint32_t options, int count, const CRDPBUFFER* buffers,
                      bool lengthPrefix);
    bool FastPathOutput() const override { return m_fastPathOutput; }
    int SendShareData(bool fastPath, CRDPOutputCtx* ctx) override;

    // Display output on CRDP-OUT (orders.cpp, bmpcomp.cpp): the black fill of a redraw
    // request, and the tiles of a bitmap through the client's desktop map.
    int OutputOrder(uint32_t screen, CRDPStream* stream, int32_t code, const uint8_t* record);
    int OutputBitmap(uint32_t screen, CRDPStream* stream, const CRDPBitmapCompressed& bitmap, int32_t x, int32_t y);
    void ResetOrderState() { m_orders.Reset(); }

    CRDPDesktop* Owner() const { return m_owner; }
    CRDPClient* Client() const { return m_client; }
    // The id of the client this object belongs to (0 without one).
    uint32_t ClientId() const;
    CRDPChannelAudio& Audio() { return m_audio; }
    CRDPChannelDVC& Dvc() { return m_dvc; }
    CRDPChannelUSB& Usb() { return m_usb; }
    CRDPChannelClipboard& Clipboard() { return m_clipboard; }
    CRDPChannelRDPDR& Rdpdr() { return m_rdpdr; }
    CRDPChannelZorFlsh& Zorflsh() { return m_zorflsh; }
    // Replaces the client's name (cut to 127 bytes) for the information queries.
    void SetClientName(const char* name);
    CRDPClientData& Data() { return m_data; }
    const CRDPClientData& Data() const { return m_data; }
    CRDPChannel* Channel(int index) const { return m_channels[index]; }
    CRDPClientDesktopMap* DesktopMap() const { return m_map; }
    bool IsRdesktop() const { return m_clientKind == 0; }
    uint32_t ScreenId() const { return m_screenId; }
    uint8_t BitsPerPixel() const { return m_bitsPerPixel; }
    bool BitmapCompression() const { return m_bitmapCompression; }
    uint32_t PointerCacheSize() const { return m_pointerCacheSize; }
    // What the host's information queries read of the client, from any thread: 8 user,
    // 9 domain, 10 client name, 11 address; the length with the NUL, copied when it fits.
    uint32_t InfoText(uint32_t index, char* buf, uint32_t cb);
    uint32_t InfoBuild();
    bool InfoTLS();
    // CRDP-IN's own view of the same facts.
    const char* UserName() const { return m_user ? m_user : ""; }
    const char* Domain() const { return m_domain ? m_domain : ""; }
    const char* ClientAddress() const { return m_clientAddress ? m_clientAddress : ""; }

private:
    // X.224, MCS and GCC (crdp.cpp).
    int IsoRecv(CRDPInputCtx* ctx);
    int IsoConnectRequest(CRDPInputCtx* ctx);
    int IsoSendConfirm(CRDPInputCtx* ctx, bool accepted, uint32_t value);
    int McsRecv(CRDPInputCtx* ctx);
    int McsConnectInitial(CRDPInputCtx* ctx);
    int McsDomainPdu(CRDPInputCtx* ctx);
    int ProcessClientData(CRDPInputCtx* ctx);
    int ProcessCoreData(CRDPReader block);
    int ProcessNetworkData(CRDPReader block);
    int ProcessMonitorData(CRDPReader block);
    int CheckLogonProtected();
    int SecSendConnectResponse(CRDPInputCtx* ctx);
    int SendLicense(CRDPInputCtx* ctx);
    void FreeTexts();
    // Sets a text that other threads read, under the info lock; takes the value.
    void Publish(char** field, char* value);

    // Standard RDP security (secure.cpp).
    int SecRecv(CRDPInputCtx* ctx);
    int SecDecrypt(CRDPInputCtx* ctx, bool salted);

    // The share layer (share.cpp).
    int ProcessLogonInfo(CRDPInputCtx* ctx);
    int ReadLogonTexts(CRDPInputCtx* ctx, char** password);
    int ReadExtendedInfo(CRDPInputCtx* ctx);
    void ClassifyClient(uint32_t codePage);
    int Logon(char* password);
    int ProcessShare(CRDPInputCtx* ctx);
    int ProcessConfirmActive(CRDPInputCtx* ctx);
    int ProcessDataPdu(CRDPInputCtx* ctx);
    int ProcessControl(CRDPInputCtx* ctx);
    int ProcessSynchronize(CRDPInputCtx* ctx);
    int ProcessInput(CRDPInputCtx* ctx);
    int ProcessRefreshRect(CRDPInputCtx* ctx);
    int ProcessSuppressOutput(CRDPInputCtx* ctx);
    int ProcessFontList(CRDPInputCtx* ctx);
    int ProcessChannelData(CRDPInputCtx* ctx, uint32_t total, uint32_t flags);
    int SendDataPdu(CRDPCtx* ctx, uint8_t pduType2, const uint8_t* body, uint32_t cb);

    int32_t m_isoState = 0;
    int32_t m_mcsState = 0;
    CRDPSecurity m_sec;
    CRDPDesktop* m_owner;
    int32_t m_shareState = 0;
    CRDPClient* m_client;
    uint32_t m_keyboardLayout = 0;
    uint32_t m_keyboardType = 0;
    uint32_t m_keyboardSubType = 0;
    uint32_t m_clientBuild = 0;
    uint32_t m_infoFlags = 0;
    uint8_t m_channelCount = 0;
    char* m_domain = nullptr;
    char* m_user = nullptr;
    char* m_alternateShell = nullptr;
    char* m_workingDir = nullptr;
    char* m_clientAddress = nullptr;
    char* m_clientDir = nullptr;
    char m_clientName[128] = {};
    uint32_t m_timeZoneBias = 0;
    uint32_t m_performanceFlags = 0;
    uint16_t m_colorDepthCode = 0;
    uint8_t m_bitsPerPixel = 0;
    bool m_bitmapCompression = false;
    bool m_fastPathOutput = false;
    uint32_t m_pointerCacheSize = 0;
    uint32_t m_clusterFlags = 0;
    uint8_t m_clientKind = 1;
    uint32_t m_screenId = 0;
    CRDPChannelAudio m_audio{this};
    CRDPChannelDVC m_dvc{this};
    CRDPChannelUSB m_usb{this};
    CRDPChannelClipboard m_clipboard{this};
    CRDPChannelRDPDR m_rdpdr{this};
    CRDPChannelZorFlsh m_zorflsh{this};
    CRDPChannel* m_channels[CRDP_CHANNEL_COUNT] = {};
    CRDPClientData m_data;
    CRDPClientDesktopMap* m_map = nullptr;
    // Guards the texts, the build and the TLS flag against the information queries.
    CRDPLock m_infoLock;
    CRDPOrderState m_orders;
};
