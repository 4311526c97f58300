// MD5 and SHA-1 through OpenSSL's EVP interface; CRC-64 by table (ECMA-182 polynomial,
// reflected, initial and final value all ones).
#include "corvrt/digest.h"

#include <openssl/evp.h>

namespace {

// A failed allocation leaves evp null, which update and final check before they use it.
void digest_init(CRTDIGESTCTX* ctx, const EVP_MD* md) {
    auto* evp = EVP_MD_CTX_new();
    if (evp) EVP_DigestInit_ex(evp, md, nullptr);
    ctx->evp = evp;
}

void digest_update(CRTDIGESTCTX* ctx, const void* data, size_t cb) {
    if (ctx->evp) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->evp), data, cb);
}

// Ends the context's life: it is freed and evp cleared, so each init needs one final to give the
// memory back, and a new init must come before further updates.
void digest_final(CRTDIGESTCTX* ctx, uint8_t* out) {
    auto* evp = static_cast<EVP_MD_CTX*>(ctx->evp);
    if (evp) {
        EVP_DigestFinal_ex(evp, out, nullptr);
        EVP_MD_CTX_free(evp);
    }
    ctx->evp = nullptr;
}

struct Crc64Table {
    uint64_t t[256];
    Crc64Table() {
        for (uint64_t i = 0; i < 256; i++) {
            uint64_t c = i;
            // Works from the lowest bit up because the polynomial is reflected. Entry 128 shifts
            // down to 1 in seven steps, and the eighth turns it into the polynomial itself.
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ull : c >> 1;
            t[i] = c;
        }
    }
};
const Crc64Table g_crc64;

}  // namespace

void CrtMd5(const void* data, size_t cb, uint8_t digest[CRT_MD5_HASH_SIZE]) {
    EVP_Digest(data, cb, digest, nullptr, EVP_md5(), nullptr);
}
void CrtMd5Init(CRTMD5CONTEXT* ctx) { digest_init(ctx, EVP_md5()); }
void CrtMd5Update(CRTMD5CONTEXT* ctx, const void* data, size_t cb) { digest_update(ctx, data, cb); }
void CrtMd5Final(uint8_t digest[CRT_MD5_HASH_SIZE], CRTMD5CONTEXT* ctx) { digest_final(ctx, digest); }

void CrtSha1Init(CRTSHA1CONTEXT* ctx) { digest_init(ctx, EVP_sha1()); }
void CrtSha1Update(CRTSHA1CONTEXT* ctx, const void* data, size_t cb) { digest_update(ctx, data, cb); }
// Takes the context first, while CrtMd5Final takes the digest first.
void CrtSha1Final(CRTSHA1CONTEXT* ctx, uint8_t digest[CRT_SHA1_HASH_SIZE]) { digest_final(ctx, digest); }

uint64_t CrtCrc64Start() { return ~0ull; }

// Takes and returns the raw running value, so data may come in pieces between one Start and one
// Finish. With no data the final result is 0.
uint64_t CrtCrc64Process(uint64_t crc, const void* data, size_t cb) {
    auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < cb; i++) crc = g_crc64.t[(crc ^ b[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint64_t CrtCrc64Finish(uint64_t crc) { return ~crc; }

uint64_t CrtCrc64(const void* data, size_t cb) { return CrtCrc64Finish(CrtCrc64Process(CrtCrc64Start(), data, cb)); }
