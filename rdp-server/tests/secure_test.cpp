// Standard RDP security on the server side: method choice, the signed proprietary
// certificate, the client random and the refusal of packets whose signature is wrong.
// (The whole exchange against an independent client runs in the end-to-end tests.)
#include "secure.h"
#include "testing.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks CRDPSecurity by playing the client's part with plain big-number arithmetic. Each test
// calls SelectMethod first, because the block built afterwards depends on that choice. The block
// is read at fixed offsets: the certificate starts at byte 52 and its modulus 36 bytes further on.
// One modular exponentiation helper serves both to undo the signature and to encrypt a client
// random.
struct Ctx : CRDPInputCtx {};

std::vector<uint8_t> server_data(CRDPSecurity& sec) {
    Ctx ctx;
    EXPECT_EQ(sec.BuildServerData(&ctx), 0);
    uint8_t* p = ctx.Reserve(0);
    return std::vector<uint8_t>(p, p + ctx.Length());
}

// Raises base to exponent modulo modulus, all little-endian, with no padding added or removed. The
// modulus is always read as 64 bytes, while cbOut sets the size of the result.
std::vector<uint8_t> mod_exp(const uint8_t* base, size_t cb, const std::vector<uint8_t>& exponent,
                             const uint8_t* modulus, size_t cbOut) {
    CRTBIGNUM b = nullptr, e = nullptr, m = nullptr, r = nullptr;
    const uint8_t zero = 0;
    std::vector<uint8_t> out(cbOut);
    EXPECT_EQ(CrtBigNumInitLittleEndian(&b, base, cb), 0);
    EXPECT_EQ(CrtBigNumInitLittleEndian(&e, exponent.data(), exponent.size()), 0);
    EXPECT_EQ(CrtBigNumInitLittleEndian(&m, modulus, 64), 0);
    EXPECT_EQ(CrtBigNumInitLittleEndian(&r, &zero, 1), 0);
    EXPECT_EQ(CrtBigNumModExp(r, b, e, m), 0);
    EXPECT_EQ(CrtBigNumToBytesLittleEndian(r, out.data(), cbOut), 0);
    for (CRTBIGNUM n : {b, e, m, r}) CrtBigNumDestroy(n);
    return out;
}

}  // namespace

TEST(Security, MethodChoice) {
    struct Case {
        uint32_t methods;
        int rc;
        uint32_t level;
    };
    // Bit 0x2 decides: 0x1B contains it and gives 2, while 0x1, 0x8 and 0x10 lack it and fail with
    // the level at 0. Zero is accepted as it stands.
    for (const Case& c :
         {Case{0x2, 0, 2}, Case{0x3, 0, 2}, Case{0x1B, 0, 2}, Case{0, 0, 0}, Case{0x1, CRDP_E_SECURITY, 0},
          Case{0x8, CRDP_E_SECURITY, 0}, Case{0x10, CRDP_E_SECURITY, 0}}) {
        CRDPSecurity sec;
        EXPECT_EQ(sec.SelectMethod(c.methods), c.rc) << c.methods;
        EXPECT_EQ(sec.Level(), c.level);
        EXPECT_EQ(sec.Method(), c.level);
    }
}

TEST(Security, CertificateIsSignedWithTheSigningKey) {
    CRDPSecurity sec;
    ASSERT_EQ(sec.SelectMethod(0x3), 0);
    auto data = server_data(sec);
    // 20 bytes of header, 32 of server random and 184 of certificate make 236.
    ASSERT_EQ(data.size(), 236u);
    EXPECT_EQ(crdpGetU32(&data[4]), 2u);  // encryptionMethod 128-bit
    EXPECT_EQ(crdpGetU32(&data[8]), 2u);  // encryptionLevel client compatible
    EXPECT_EQ(crdpGetU32(&data[16]), 184u);
    const uint8_t* cert = &data[52];
    EXPECT_EQ(memcmp(cert + 16, "RSA1", 4), 0);
    EXPECT_EQ(crdpGetU32(cert + 32), 65537u);

    // The signature raised to the signing key's public exponent gives back the padded digest.
    static const uint8_t kSigningModulus[64] = {
        0x3d, 0x3a, 0x5e, 0xbd, 0x72, 0x43, 0x3e, 0xc9, 0x4d, 0xbb, 0xc1, 0x1e, 0x4a, 0xba, 0x5f, 0xcb,
        0x3e, 0x88, 0x20, 0x87, 0xef, 0xf5, 0xc1, 0xe2, 0xd7, 0xb7, 0x6b, 0x9a, 0xf2, 0x52, 0x45, 0x95,
        0xce, 0x63, 0x65, 0x6b, 0x58, 0x3a, 0xfe, 0xef, 0x7c, 0xe7, 0xbf, 0xfe, 0x3d, 0xf6, 0x5c, 0x7d,
        0x6c, 0x5e, 0x06, 0x09, 0x1a, 0xf5, 0x61, 0xbb, 0x20, 0x93, 0x09, 0x5f, 0x05, 0x6d, 0xea, 0x87};
    // The exponent bytes are least significant first, so this is 0xC0887B5B. The 63 bytes are 16
    // of digest, one 0x00, 45 of 0xFF and a final 0x01.
    auto padded = mod_exp(cert + 112, 64, {0x5b, 0x7b, 0x88, 0xc0}, kSigningModulus, 63);
    uint8_t digest[16];
    CrtMd5(cert, 108, digest);
    EXPECT_EQ(memcmp(padded.data(), digest, 16), 0);
    EXPECT_EQ(padded[16], 0x00);
    EXPECT_EQ(std::count(padded.begin() + 17, padded.begin() + 62, 0xFF), 45);
    EXPECT_EQ(padded[62], 0x01);

    CRDPSecurity other;  // every connection gets a key of its own
    ASSERT_EQ(other.SelectMethod(0x2), 0);
    auto second = server_data(other);
    EXPECT_NE(memcmp(&second[52 + 36], cert + 36, 64), 0);
}

TEST(Security, TlsGetsTheEmptyBlock) {
    CRDPSecurity sec;
    ASSERT_EQ(sec.SelectMethod(0), 0);
    auto data = server_data(sec);
    // No random or certificate follows, so the length field holds just the 20 header bytes.
    EXPECT_EQ(data, std::vector<uint8_t>({0x02, 0x0C, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Security, ClientRandomAndWrongSignatures) {
    CRDPSecurity sec;
    ASSERT_EQ(sec.SelectMethod(0x2), 0);
    auto data = server_data(sec);
    uint8_t payload[16] = {1, 2, 3}, mac[8] = {};
    EXPECT_EQ(sec.Decrypt(payload, sizeof payload, mac, false), CRDP_E_SECURITY);  // no session keys yet

    uint8_t random[32];
    CrtCrRandBytes(random, sizeof random);
    // The exponent is the 65537 that the certificate announces, and the modulus is taken from the
    // block as a client would.
    auto encrypted = mod_exp(random, 32, {0x01, 0x00, 0x01}, &data[52 + 36], 64);
    // Eight zero bytes of padding follow the 64-byte result; the exchange takes the 72-byte form.
    encrypted.resize(72);
    EXPECT_EQ(sec.ExchangeClientRandom(encrypted.data(), 64), CRDP_E_SECURITY);  // wrong length
    ASSERT_EQ(sec.ExchangeClientRandom(encrypted.data(), 72), 0);
    EXPECT_TRUE(sec.SessionKeys());
    EXPECT_EQ(sec.ExchangeClientRandom(encrypted.data(), 72), CRDP_E_SECURITY);  // only once
    // Session keys exist now, so these refusals come from the signature, whichever value the last
    // argument has.
    EXPECT_EQ(sec.Decrypt(payload, sizeof payload, mac, false), CRDP_E_SECURITY);
    EXPECT_EQ(sec.Decrypt(payload, sizeof payload, mac, true), CRDP_E_SECURITY);
}
