// CRDPSecurity: the state of standard RDP security for one connection: the server's RSA
// key and proprietary certificate, the client and server randoms, the session keys, RC4
// in both directions with MAC signatures, and the key update every 4096 packets. Under
// TLS the connection offers no encryption and only the security headers are framed.
// The protocol object (CRDPTP) owns one and drives it: receiving on CRDP-IN, sending
// from CRDP-IN and CRDP-OUT under the send lock, which also keeps the order in which
// packets are encrypted the order in which they reach the wire.
#pragma once
#include "ctx.h"
#include "lock.h"
#include "utils.h"

// Security header flags.
enum : uint32_t {
    CRDP_SEC_EXCHANGE_PKT = 0x0001,
    CRDP_SEC_ENCRYPT = 0x0008,
    CRDP_SEC_INFO_PKT = 0x0040,
    CRDP_SEC_LICENSE_PKT = 0x0080,
    CRDP_SEC_REDIRECTION_PKT = 0x0400,
    CRDP_SEC_SECURE_CHECKSUM = 0x0800,
};

// Fast-path header bits of the security layer.
enum : uint8_t { CRDP_FASTPATH_ENCRYPTED = 0x80, CRDP_FASTPATH_SECURE_CHECKSUM = 0x40 };

class CRDPSecurity {
public:
    static constexpr uint32_t kKeyUpdateInterval = 4096;

    CRDPSecurity();
    ~CRDPSecurity();
    // Forgets keys and randoms for the next connection (state 0, header flag 1).
    void Reset();

    // The client's encryptionMethods (0 under TLS): 128-bit gives level and method 2,
    // none gives 0; anything else is refused with -2001.
    int SelectMethod(uint32_t clientMethods);
    // Prepends the server security data block; when encrypting, with the server random
    // and the certificate of a key made for this connection.
    int BuildServerData(CRDPCtx* ctx);
    // The 72 bytes of the client's security exchange: the encrypted client random.
    int ExchangeClientRandom(const uint8_t* encrypted, uint32_t cb);
    // Decrypts data in place and checks its MAC signature (salted when the client says
    // so); -2001 when the signature does not match or no session keys exist yet.
    int Decrypt(uint8_t* data, uint32_t cb, const uint8_t mac[8], bool salted);
    // Signs and encrypts data in place; the signature goes to mac.
    void Encrypt(uint8_t* data, uint32_t cb, uint8_t mac[8]);

    int32_t State() const { return m_state; }
    void SetState(int32_t state) { m_state = state; }
    bool HeaderFlag() const { return m_headerFlag; }
    void SetHeaderFlag(bool on) { m_headerFlag = on; }
    uint32_t Level() const { return m_level; }
    uint32_t Method() const { return m_method; }
    bool SessionKeys() const { return m_sessionKeys; }

    // Held while a packet is encrypted and sent, so that packets reach the wire in the
    // order of their encryption.
    CRDPLock& SendLock() { return m_sendLock; }

private:
    int LoadKeys();
    void ReleaseKey();
    int GenerateKeys();
    void UpdateKey(uint8_t key[16], const uint8_t initial[16], CRTCRRC4KEY* rc4);
    void MacSignature(const uint8_t* data, uint32_t cb, const uint32_t* count, uint8_t out[8]) const;
    static constexpr uint32_t kSignedPart = 108;  // the certificate up to its signature blob
    int SignCertificate(const uint8_t signedPart[kSignedPart], uint8_t signature[64]);

    int32_t m_state = 0;
    bool m_headerFlag = true;
    uint32_t m_level = 0;
    uint32_t m_method = 0;
    CRTCRKEY m_key = nullptr;
    CRTBIGNUM m_modulus = nullptr;
    CRTBIGNUM m_privateExponent = nullptr;
    uint32_t m_publicExponent = 65537;
    uint8_t m_modulusLE[64] = {};
    uint8_t m_clientRandom[32] = {};
    uint8_t m_serverRandom[32] = {};
    uint8_t m_macKey[16] = {};
    uint8_t m_encryptKey[16] = {};
    uint8_t m_decryptKey[16] = {};
    uint8_t m_initialEncryptKey[16] = {};
    uint8_t m_initialDecryptKey[16] = {};
    uint32_t m_keyLength = 16;
    bool m_sessionKeys = false;
    CRTCRRC4KEY m_rc4Send{};
    CRTCRRC4KEY m_rc4Recv{};
    uint32_t m_sendCount = 0;
    uint32_t m_recvCount = 0;
    // Packets decrypted over the whole connection, for salted signatures.
    uint32_t m_recvTotal = 0;
    CRDPLock m_sendLock;
};
