// Digests of libCorvRT: MD5 and SHA-1 (through OpenSSL) and CRC-64 (ECMA-182,
// reflected, as used by xz). A context belongs to one caller; every Init must be
// matched by a Final, which releases what Init took.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t CRT_MD5_HASH_SIZE = 16;
constexpr size_t CRT_SHA1_HASH_SIZE = 20;

struct CRTDIGESTCTX {
    void* evp;
};
using CRTMD5CONTEXT = CRTDIGESTCTX;
using CRTSHA1CONTEXT = CRTDIGESTCTX;

void CrtMd5(const void* data, size_t cb, uint8_t digest[CRT_MD5_HASH_SIZE]);
void CrtMd5Init(CRTMD5CONTEXT* ctx);
void CrtMd5Update(CRTMD5CONTEXT* ctx, const void* data, size_t cb);
void CrtMd5Final(uint8_t digest[CRT_MD5_HASH_SIZE], CRTMD5CONTEXT* ctx);

void CrtSha1Init(CRTSHA1CONTEXT* ctx);
void CrtSha1Update(CRTSHA1CONTEXT* ctx, const void* data, size_t cb);
void CrtSha1Final(CRTSHA1CONTEXT* ctx, uint8_t digest[CRT_SHA1_HASH_SIZE]);

uint64_t CrtCrc64(const void* data, size_t cb);
uint64_t CrtCrc64Start();
uint64_t CrtCrc64Process(uint64_t crc, const void* data, size_t cb);
uint64_t CrtCrc64Finish(uint64_t crc);
