// Cryptographic primitives of libCorvRT: RC4 (kept here by hand, as OpenSSL 3 moved it
// to its legacy provider), random bytes, RSA keys, big numbers and X.509 certificates
// (through OpenSSL). Key, number and certificate handles belong to their creator and
// are released once; a handle is not used by two threads at the same time.
#pragma once
#include <cstddef>
#include <cstdint>

struct CRTCRRC4KEY {
    uint8_t x, y;
    uint8_t s[256];
};
void CrtCrRc4SetKey(CRTCRRC4KEY* key, size_t cbKey, const void* keyData);
// Encrypts or decrypts cb bytes; in and out may be the same buffer.
void CrtCrRc4(CRTCRRC4KEY* key, size_t cb, const void* in, void* out);

int CrtCrRandBytes(void* buf, size_t cb);

// Big numbers: non-negative integers.
struct CrtBigNumRec;
using CRTBIGNUM = CrtBigNumRec*;
int CrtBigNumInitBigEndian(CRTBIGNUM* num, const void* data, size_t cb);
int CrtBigNumInitLittleEndian(CRTBIGNUM* num, const void* data, size_t cb);
// result = base ^ exponent mod modulus. result must be a number made by an Init call.
int CrtBigNumModExp(CRTBIGNUM result, CRTBIGNUM base, CRTBIGNUM exponent, CRTBIGNUM modulus);
// Writes the number zero-padded to exactly cb bytes; CRT_E_BUFFER_OVERFLOW when too big.
int CrtBigNumToBytesBigEndian(CRTBIGNUM num, void* buf, size_t cb);
int CrtBigNumToBytesLittleEndian(CRTBIGNUM num, void* buf, size_t cb);
size_t CrtBigNumByteWidth(CRTBIGNUM num);
void CrtBigNumDestroy(CRTBIGNUM num);

// RSA keys.
struct CrtCrKeyRec;
using CRTCRKEY = CrtCrKeyRec*;
int CrtCrKeyCreateNewRsa(CRTCRKEY* key, uint32_t bits, uint32_t publicExponent);
// A PEM private key file.
int CrtCrKeyCreateFromFile(CRTCRKEY* key, const char* path);
// New numbers owned by the caller.
int CrtCrKeyQueryRsaModulus(CRTCRKEY key, CRTBIGNUM* modulus);
int CrtCrKeyQueryRsaPrivateExponent(CRTCRKEY key, CRTBIGNUM* exponent);
void CrtCrKeyRelease(CRTCRKEY key);

// X.509 certificates (PEM or DER files).
struct CrtCrX509Rec;
using CRTCRX509 = CrtCrX509Rec*;
int CrtCrX509CertificateReadFromFile(CRTCRX509* cert, const char* path);
// The DER encoding; valid while the certificate lives.
const uint8_t* CrtCrX509CertificateDer(CRTCRX509 cert, size_t* cb);
int CrtCrX509CertificateIssuer(CRTCRX509 cert, char* buf, size_t cb);
void CrtCrX509CertificateRelease(CRTCRX509 cert);
