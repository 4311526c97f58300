// CRDPTP: the per-client protocol object, from the X.224 Connection Request to the
// active share. This part carries the X.224 layer: the Connection Request with the
// security negotiation (and the switch to TLS), then the framing of slow-path and
// fast-path packets; the layers above it (MCS, GCC, security, share) are not served
// yet, so a packet that gets past X.224 is refused as unsupported. Runs on CRDP-IN.
#pragma once
#include "clientdata.h"
#include "stream.h"

class CRDPClient;
class CRDPDesktop;
class CRDPInputCtx;

class CRDPTP : public CRDPShareSender {
public:
    CRDPTP(CRDPDesktop* owner, CRDPClient* client);
    ~CRDPTP() override;
    void Reset();
    int ProcessPacket(CRDPInputCtx* ctx);

    CRDPClientData& Data() { return m_data; }
    bool FastPathOutput() const override { return m_fastPathOutput; }
    int SendShareData(bool fastPath, CRDPOutputCtx* ctx) override;

    bool IsRdesktop() const { return m_clientKind == 0; }
    uint32_t ScreenId() const { return m_screenId; }
    const char* UserName() const { return m_user ? m_user : ""; }
    const char* Domain() const { return m_domain ? m_domain : ""; }
    const char* ClientName() const { return m_clientName; }
    const char* ClientAddress() const { return m_clientAddress ? m_clientAddress : ""; }
    uint32_t ClientBuild() const { return m_clientBuild; }

private:
    int IsoRecv(CRDPInputCtx* ctx);
    int IsoConnectRequest(CRDPInputCtx* ctx);
    int IsoSendConfirm(CRDPInputCtx* ctx, bool accepted, uint32_t value);
    void FreeTexts();

    int32_t m_isoState = 0;
    int32_t m_mcsState = 0;
    CRDPDesktop* m_owner;
    int32_t m_shareState = 0;
    CRDPClient* m_client;
    uint32_t m_clientBuild = 0;
    char* m_user = nullptr;
    char* m_domain = nullptr;
    char* m_clientAddress = nullptr;
    char m_clientName[128] = {};
    bool m_fastPathOutput = false;
    uint8_t m_clientKind = 1;
    uint32_t m_screenId = 0;
    CRDPClientData m_data;
};
