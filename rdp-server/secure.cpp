// Standard RDP security: the server key and proprietary certificate, the session keys
// from the client random, RC4 with MAC signatures (checked on every received packet)
// and the key update; and the security layer of the protocol object between MCS and
// the share layer.
#include "secure.h"

#include "crdp.h"
#include "lock.h"
#include "log.h"
#include "utils.h"
#include "wire.h"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

constexpr uint8_t kPad1 = 0x36;  // 40 bytes of it in the inner hashes
constexpr uint8_t kPad2 = 0x5C;  // 48 bytes of it in the outer hashes
constexpr uint32_t kCertificateSize = 184;
constexpr uint32_t kServerDataSize = 52 + kCertificateSize;
constexpr uint16_t kScSecurity = 0x0C02;

// The Terminal Services signing key pair, little-endian hex, from the build settings.
// Both halves are published with the protocol: every client checks the certificate's
// signature with the public half, so the key authenticates nothing by itself.
constexpr char kSigningModulus[] = CRDP_TS_SIGNING_MODULUS;
constexpr char kSigningExponent[] = CRDP_TS_SIGNING_EXPONENT;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(const char* hex, uint8_t* out, size_t cb) {
    if (strlen(hex) != cb * 2) return false;
    for (size_t i = 0; i < cb; i++) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

void sha1_parts(std::initializer_list<std::pair<const void*, size_t>> parts, uint8_t out[CRT_SHA1_HASH_SIZE]) {
    CRTSHA1CONTEXT ctx;
    CrtSha1Init(&ctx);
    for (auto& p : parts) CrtSha1Update(&ctx, p.first, p.second);
    CrtSha1Final(&ctx, out);
}

void md5_parts(std::initializer_list<std::pair<const void*, size_t>> parts, uint8_t out[CRT_MD5_HASH_SIZE]) {
    CRTMD5CONTEXT ctx;
    CrtMd5Init(&ctx);
    for (auto& p : parts) CrtMd5Update(&ctx, p.first, p.second);
    CrtMd5Final(out, &ctx);
}

// MD5(S + SHA-1(I + S + client random + server random)), S being 48 bytes.
void salted_hash(const uint8_t s[48], const char* i, const uint8_t cr[32], const uint8_t sr[32], uint8_t out[16]) {
    uint8_t sha[CRT_SHA1_HASH_SIZE];
    sha1_parts({{i, strlen(i)}, {s, 48}, {cr, 32}, {sr, 32}}, sha);
    md5_parts({{s, 48}, {sha, sizeof sha}}, out);
}

// The 48 bytes of three salted hashes of S with the three labels.
void salted_hash48(const uint8_t s[48], const char* const labels[3], const uint8_t cr[32], const uint8_t sr[32],
                   uint8_t out[48]) {
    for (int k = 0; k < 3; k++) salted_hash(s, labels[k], cr, sr, out + 16 * k);
}

// out = (little-endian in) ^ exponent mod modulus, as cbOut little-endian bytes.
int mod_exp_le(const uint8_t* in, size_t cbIn, CRTBIGNUM exponent, CRTBIGNUM modulus, uint8_t* out, size_t cbOut) {
    CRTBIGNUM base = nullptr, result = nullptr;
    const uint8_t zero = 0;
    int rc = CrtBigNumInitLittleEndian(&base, in, cbIn);
    if (rc >= 0) rc = CrtBigNumInitLittleEndian(&result, &zero, 1);
    if (rc >= 0) rc = CrtBigNumModExp(result, base, exponent, modulus);
    if (rc >= 0) rc = CrtBigNumToBytesLittleEndian(result, out, cbOut);
    CrtBigNumDestroy(base);
    CrtBigNumDestroy(result);
    return rc;
}

bool equal_constant_time(const uint8_t* a, const uint8_t* b, size_t cb) {
    uint8_t diff = 0;
    for (size_t i = 0; i < cb; i++) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

CRDPSecurity::CRDPSecurity() = default;

CRDPSecurity::~CRDPSecurity() { Reset(); }

void CRDPSecurity::ReleaseKey() {
    CrtCrKeyRelease(m_key);
    CrtBigNumDestroy(m_modulus);
    CrtBigNumDestroy(m_privateExponent);
    m_key = nullptr;
    m_modulus = m_privateExponent = nullptr;
}

void CRDPSecurity::Reset() {
    ReleaseKey();
    m_publicExponent = 65537;
    crdpWipe(m_modulusLE, sizeof m_modulusLE);
    crdpWipe(m_clientRandom, sizeof m_clientRandom);
    crdpWipe(m_serverRandom, sizeof m_serverRandom);
    crdpWipe(m_macKey, sizeof m_macKey);
    crdpWipe(m_encryptKey, sizeof m_encryptKey);
    crdpWipe(m_decryptKey, sizeof m_decryptKey);
    crdpWipe(m_initialEncryptKey, sizeof m_initialEncryptKey);
    crdpWipe(m_initialDecryptKey, sizeof m_initialDecryptKey);
    crdpWipe(&m_rc4Send, sizeof m_rc4Send);
    crdpWipe(&m_rc4Recv, sizeof m_rc4Recv);
    m_sessionKeys = false;
    m_sendCount = m_recvCount = m_recvTotal = 0;
    m_state = 0;
    m_headerFlag = true;
    m_level = m_method = 0;
}

int CRDPSecurity::SelectMethod(uint32_t clientMethods) {
    if (clientMethods & 0x2) {
        m_level = m_method = 2;
        return 0;
    }
    if (clientMethods == 0) {
        m_level = m_method = 0;
        return 0;
    }
    return CRDP_E_SECURITY;
}

int CRDPSecurity::LoadKeys() {
    ReleaseKey();
    int rc = CrtCrKeyCreateNewRsa(&m_key, 512, m_publicExponent);
    if (rc >= 0) rc = CrtCrKeyQueryRsaPrivateExponent(m_key, &m_privateExponent);
    if (rc >= 0) rc = CrtCrKeyQueryRsaModulus(m_key, &m_modulus);
    if (rc >= 0) rc = CrtBigNumToBytesLittleEndian(m_modulus, m_modulusLE, sizeof m_modulusLE);
    return rc < 0 ? CRDP_E_SECURITY : 0;
}

// The signature is the MD5 of the signed part, padded as the protocol prescribes,
// raised to the signing key's private exponent.
int CRDPSecurity::SignCertificate(const uint8_t signedPart[kSignedPart], uint8_t signature[64]) {
    uint8_t n[64], d[64], padded[63];
    if (!from_hex(kSigningModulus, n, sizeof n) || !from_hex(kSigningExponent, d, sizeof d)) return CRDP_E_SECURITY;
    CrtMd5(signedPart, kSignedPart, padded);
    padded[16] = 0x00;
    memset(padded + 17, 0xFF, 45);
    padded[62] = 0x01;
    CRTBIGNUM modulus = nullptr, exponent = nullptr;
    int rc = CrtBigNumInitLittleEndian(&modulus, n, sizeof n);
    if (rc >= 0) rc = CrtBigNumInitLittleEndian(&exponent, d, sizeof d);
    if (rc >= 0) rc = mod_exp_le(padded, sizeof padded, exponent, modulus, signature, 64);
    CrtBigNumDestroy(modulus);
    CrtBigNumDestroy(exponent);
    crdpWipe(d, sizeof d);
    return rc < 0 ? CRDP_E_SECURITY : 0;
}

int CRDPSecurity::BuildServerData(CRDPCtx* ctx) {
    uint8_t data[kServerDataSize];
    CRDPWriter w(data);
    if (m_level == 0) {
        w.U16(kScSecurity).U16(20).U32(0).U32(0).U32(0).U32(0);
        return ctx->Prepend(w) ? 0 : CRT_E_BUFFER_OVERFLOW;
    }
    // The key exists only where it is used: a connection under TLS never needs one.
    if (LoadKeys() < 0) return CRDP_E_SECURITY;
    int rc = CrtCrRandBytes(m_serverRandom, sizeof m_serverRandom);
    if (rc < 0) {
        CRDP_LOG_RAW_LIMITED(16, "CRDP: failed to generate the server random (%Rrc).\n", rc);
        return CRDP_E_SECURITY;
    }
    w.U16(kScSecurity).U16(uint16_t(kServerDataSize)).U32(m_method).U32(m_level).U32(32).U32(kCertificateSize);
    w.Bytes(m_serverRandom, 32);
    const uint8_t* cert = w.Position();
    w.U32(1).U32(1).U32(1).U16(6).U16(92);  // version, RSA signature and key, RSA key blob
    w.Bytes("RSA1", 4).U32(72).U32(512).U32(63).U32(m_publicExponent);
    w.Bytes(m_modulusLE, 64).Zero(8);
    uint8_t signature[64];
    if (!w.Ok() || SignCertificate(cert, signature) < 0) return CRDP_E_SECURITY;
    w.U16(8).U16(72).Bytes(signature, sizeof signature).Zero(8);  // the signature blob
    return w.Full() && ctx->Prepend(w) ? 0 : CRT_E_BUFFER_OVERFLOW;
}

int CRDPSecurity::ExchangeClientRandom(const uint8_t* encrypted, uint32_t cb) {
    if (cb != 72 || m_sessionKeys || !m_privateExponent) return CRDP_E_SECURITY;
    int rc = mod_exp_le(encrypted, 64, m_privateExponent, m_modulus, m_clientRandom, sizeof m_clientRandom);
    if (rc < 0) return CRDP_E_SECURITY;
    return GenerateKeys();
}

int CRDPSecurity::GenerateKeys() {
    if (m_method != 2) return CRDP_E_SECURITY;
    static const char* const kMasterLabels[3] = {"A", "BB", "CCC"};
    static const char* const kBlobLabels[3] = {"X", "YY", "ZZZ"};
    uint8_t preMaster[48], master[48], blob[48];
    memcpy(preMaster, m_clientRandom, 24);
    memcpy(preMaster + 24, m_serverRandom, 24);
    salted_hash48(preMaster, kMasterLabels, m_clientRandom, m_serverRandom, master);
    salted_hash48(master, kBlobLabels, m_clientRandom, m_serverRandom, blob);
    memcpy(m_macKey, blob, 16);
    md5_parts({{blob + 16, 16}, {m_clientRandom, 32}, {m_serverRandom, 32}}, m_encryptKey);
    md5_parts({{blob + 32, 16}, {m_clientRandom, 32}, {m_serverRandom, 32}}, m_decryptKey);
    memcpy(m_initialEncryptKey, m_encryptKey, 16);
    memcpy(m_initialDecryptKey, m_decryptKey, 16);
    CrtCrRc4SetKey(&m_rc4Send, m_keyLength, m_encryptKey);
    CrtCrRc4SetKey(&m_rc4Recv, m_keyLength, m_decryptKey);
    m_sendCount = m_recvCount = m_recvTotal = 0;
    m_sessionKeys = true;
    crdpWipe(preMaster, sizeof preMaster);
    crdpWipe(master, sizeof master);
    crdpWipe(blob, sizeof blob);
    return 0;
}

void CRDPSecurity::UpdateKey(uint8_t key[16], const uint8_t initial[16], CRTCRRC4KEY* rc4) {
    uint8_t pad1[40], pad2[48], sha[CRT_SHA1_HASH_SIZE], temp[16];
    memset(pad1, kPad1, sizeof pad1);
    memset(pad2, kPad2, sizeof pad2);
    sha1_parts({{initial, 16}, {pad1, sizeof pad1}, {key, 16}}, sha);
    md5_parts({{initial, 16}, {pad2, sizeof pad2}, {sha, sizeof sha}}, temp);
    CRTCRRC4KEY once;
    CrtCrRc4SetKey(&once, sizeof temp, temp);
    CrtCrRc4(&once, 16, temp, key);
    CrtCrRc4SetKey(rc4, m_keyLength, key);
    crdpWipe(&once, sizeof once);
    crdpWipe(temp, sizeof temp);
}

// The first 8 bytes of MD5(MAC key + pad2 + SHA-1(MAC key + pad1 + length + data
// [+ count])); the count of earlier packets is hashed in only for salted signatures.
void CRDPSecurity::MacSignature(const uint8_t* data, uint32_t cb, const uint32_t* count, uint8_t out[8]) const {
    uint8_t pad1[40], pad2[48], length[4], salt[4], sha[CRT_SHA1_HASH_SIZE], md5[CRT_MD5_HASH_SIZE];
    memset(pad1, kPad1, sizeof pad1);
    memset(pad2, kPad2, sizeof pad2);
    crdpPutU32(length, cb);
    crdpPutU32(salt, count ? *count : 0);
    sha1_parts({{m_macKey, 16}, {pad1, sizeof pad1}, {length, 4}, {data, cb}, {salt, count ? 4u : 0u}}, sha);
    md5_parts({{m_macKey, 16}, {pad2, sizeof pad2}, {sha, sizeof sha}}, md5);
    memcpy(out, md5, 8);
}

int CRDPSecurity::Decrypt(uint8_t* data, uint32_t cb, const uint8_t mac[8], bool salted) {
    if (!m_sessionKeys) return CRDP_E_SECURITY;
    if (m_recvCount == kKeyUpdateInterval) {
        UpdateKey(m_decryptKey, m_initialDecryptKey, &m_rc4Recv);
        m_recvCount = 0;
    }
    CrtCrRc4(&m_rc4Recv, cb, data, data);
    m_recvCount++;
    uint8_t want[8];
    MacSignature(data, cb, salted ? &m_recvTotal : nullptr, want);
    m_recvTotal++;
    return equal_constant_time(want, mac, 8) ? 0 : CRDP_E_SECURITY;
}

void CRDPSecurity::Encrypt(uint8_t* data, uint32_t cb, uint8_t mac[8]) {
    MacSignature(data, cb, nullptr, mac);
    if (m_sendCount == kKeyUpdateInterval) {
        UpdateKey(m_encryptKey, m_initialEncryptKey, &m_rc4Send);
        m_sendCount = 0;
    }
    CrtCrRc4(&m_rc4Send, cb, data, data);
    m_sendCount++;
}

// The security layer of the protocol object.

int CRDPTP::SecRecv(CRDPInputCtx* ctx) {
    int rc = McsRecv(ctx);
    if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
    if (m_sec.State() == 0) {  // the Connect-Initial; the key is made with the server data
        m_sec.SetState(1);
        return CRDP_PAYLOAD_FOLLOWS;
    }
    if (!m_sec.HeaderFlag()) return CRDP_PAYLOAD_FOLLOWS;
    if (ctx->FastPath()) {
        uint8_t first = ctx->Packet()[0];
        if (first & CRDP_FASTPATH_ENCRYPTED) return SecDecrypt(ctx, first & CRDP_FASTPATH_SECURE_CHECKSUM);
        return CRDP_PAYLOAD_FOLLOWS;
    }
    CRDPReader& in = ctx->In();
    uint32_t flags;
    if (!in.U32(&flags)) return CRDP_E_MALFORMED;
    if (flags & CRDP_SEC_EXCHANGE_PKT) {
        uint32_t length;
        const uint8_t* random;
        if (!in.U32(&length) || length != 72 || in.Left() != 72 || !in.Bytes(72, &random)) return CRDP_E_SECURITY;
        ctx->MarkSensitive();
        return m_sec.ExchangeClientRandom(random, 72) < 0 ? CRDP_E_SECURITY : 0;
    }
    if (flags & CRDP_SEC_ENCRYPT) {
        rc = SecDecrypt(ctx, flags & CRDP_SEC_SECURE_CHECKSUM);
        if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
    } else if (m_sec.Level() != 0) {
        // Once encryption is agreed, the logon and everything after it come encrypted.
        CRDP_LOG_LIMITED(16, "An unencrypted packet arrived on an encrypted connection. Disconnecting the client.\n");
        return CRDP_E_SECURITY;
    }
    if ((flags & CRDP_SEC_INFO_PKT) && m_sec.Level() == 0) m_sec.SetHeaderFlag(false);
    return CRDP_PAYLOAD_FOLLOWS;
}

// The MAC signature and the encrypted data behind it, decrypted in place; what is left
// to read is the plain data.
int CRDPTP::SecDecrypt(CRDPInputCtx* ctx, bool salted) {
    CRDPReader& in = ctx->In();
    const uint8_t* mac;
    if (!in.HasLeft(8 + 1) || !in.Bytes(8, &mac)) return CRDP_E_MALFORMED;
    uint8_t* data = ctx->Writable(in.Cursor(), uint32_t(in.Left()));
    if (!data || m_sec.Decrypt(data, uint32_t(in.Left()), mac, salted) < 0) {
        // What the packet holds is unknown (it may be keystrokes): it is not dumped.
        ctx->MarkSensitive();
        CRDP_LOG_LIMITED(32, "The signature of a received packet does not match. Disconnecting the client.\n");
        return CRDP_E_SECURITY;
    }
    return CRDP_PAYLOAD_FOLLOWS;
}

int CRDPTP::SecSend(uint8_t header, CRDPCtx* ctx, uint32_t flags) {
    // Encryption agreed but no session keys yet: nothing can go out protected.
    if (m_sec.State() != 1 || (m_sec.Level() != 0 && !m_sec.SessionKeys())) {
        ctx->DiscardSend();
        return CRT_E_NOT_SUPPORTED;
    }
    CRDPLockGuard guard(m_sec.SendLock());
    if (!guard.Held()) {
        ctx->DiscardSend();
        return CRT_E_INVALID_PARAMETER;
    }
    int rc = 0;
    bool slow = header == 3;
    if (m_sec.Level() != 0) {
        // The header room is taken first, so that nothing is encrypted unless it is sent.
        uint8_t* data = ctx->Reserve(0);
        uint32_t cb = ctx->Length();
        uint8_t* p = ctx->Reserve(slow ? 12 : 8);
        if (p) {
            CRDPWriter w(p, slow ? 12 : 8);
            if (slow) w.U32(flags ? flags : CRDP_SEC_ENCRYPT);
            uint8_t* mac = w.Take(8);
            m_sec.Encrypt(data, cb, mac);
            if (!slow) header |= CRDP_FASTPATH_ENCRYPTED;
        }
        rc = p ? 0 : CRT_E_BUFFER_OVERFLOW;
    } else if (slow && (m_sec.HeaderFlag() || flags)) {
        // A packet that names its own flags (the redirection) carries them always.
        uint8_t head[4];
        CRDPWriter w(head);
        w.U32(flags);
        rc = ctx->Prepend(w) ? 0 : CRT_E_BUFFER_OVERFLOW;
    }
    if (rc < 0) {
        ctx->DiscardSend();
        return rc;
    }
    rc = McsFrame(header, ctx);
    if (rc >= 0) rc = IsoFrame(header, ctx);
    return rc < 0 ? rc : ctx->Send();
}
