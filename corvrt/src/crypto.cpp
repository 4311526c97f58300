// RC4 by hand; random bytes, big numbers, RSA keys and X.509 certificates through
// OpenSSL 3 (EVP and BIGNUM interfaces).
#include "corvrt/crypto.h"

#include "corvrt/mem.h"
#include "corvrt/status.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

// The record owns bn. It comes from the tagged heap and has no destructor, so CrtBigNumDestroy has
// to free bn before the record itself.
struct CrtBigNumRec {
    BIGNUM* bn;
};
struct CrtCrKeyRec {
    EVP_PKEY* pkey;
};
// der is the DER form made once at load time, in a buffer that OpenSSL allocated, so it goes back
// through OPENSSL_free and not CrtMemFree.
struct CrtCrX509Rec {
    X509* x509;
    uint8_t* der;
    int cbDer;
};

void CrtCrRc4SetKey(CRTCRRC4KEY* key, size_t cbKey, const void* keyData) {
    auto* k = static_cast<const uint8_t*>(keyData);
    for (int i = 0; i < 256; i++) key->s[i] = uint8_t(i);
    uint8_t j = 0;
    // The key bytes repeat over the 256 steps: with a 5-byte key, step 7 uses k[2]. A length of 0
    // leaves the key out, which also avoids a division by zero. The uint8_t casts do the modulo
    // 256.
    for (int i = 0; i < 256; i++) {
        j = uint8_t(j + key->s[i] + (cbKey ? k[size_t(i) % cbKey] : 0));
        std::swap(key->s[i], key->s[j]);
    }
    key->x = key->y = 0;
}

// The permutation and both indexes stay in the key, so a stream may be split: 10 bytes and then 20
// give the same output as 30 at once. Applying the same key stream again restores the text, and in
// and out may be the same buffer.
void CrtCrRc4(CRTCRRC4KEY* key, size_t cb, const void* in, void* out) {
    auto* src = static_cast<const uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    uint8_t x = key->x, y = key->y;
    for (size_t i = 0; i < cb; i++) {
        x = uint8_t(x + 1);
        y = uint8_t(y + key->s[x]);
        std::swap(key->s[x], key->s[y]);
        dst[i] = src[i] ^ key->s[uint8_t(key->s[x] + key->s[y])];
    }
    key->x = x;
    key->y = y;
}

int CrtCrRandBytes(void* buf, size_t cb) {
    if (cb > INT32_MAX) return CRT_E_INVALID_PARAMETER;
    return RAND_bytes(static_cast<unsigned char*>(buf), int(cb)) == 1 ? CRT_OK : CRT_E_CRYPTO;
}

namespace {

// Takes over bn whatever the outcome: on success the new handle owns it, on failure it is freed
// here. It is wiped as well, since it may be a private exponent.
int wrap_bn(CRTBIGNUM* num, BIGNUM* bn) {
    if (!bn) return CRT_E_NO_MEMORY;
    auto* rec = static_cast<CrtBigNumRec*>(CrtMemAllocTag(sizeof(CrtBigNumRec), CRT_MEM_TAG));
    if (!rec) {
        BN_clear_free(bn);
        return CRT_E_NO_MEMORY;
    }
    rec->bn = bn;
    *num = rec;
    return CRT_OK;
}

int bn_to_bytes(CRTBIGNUM num, void* buf, size_t cb, bool little) {
    // The number must fit, and the output is then padded to exactly cb bytes. The value 0x010203
    // in 5 bytes gives 00 00 01 02 03 big-endian and 03 02 01 00 00 little-endian.
    if (!num || size_t(BN_num_bytes(num->bn)) > cb || cb > INT32_MAX) return CRT_E_BUFFER_OVERFLOW;
    auto* out = static_cast<unsigned char*>(buf);
    int n = little ? BN_bn2lebinpad(num->bn, out, int(cb)) : BN_bn2binpad(num->bn, out, int(cb));
    return n == int(cb) ? CRT_OK : CRT_E_CRYPTO;
}

int query_rsa_param(CRTCRKEY key, const char* name, CRTBIGNUM* out) {
    if (!key) return CRT_E_INVALID_HANDLE;
    // Starting from null makes OpenSSL allocate a new number, so the caller gets a copy that
    // outlives the key and needs its own CrtBigNumDestroy.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key->pkey, name, &bn) != 1) return CRT_E_CRYPTO;
    return wrap_bn(out, bn);
}

int wrap_key(CRTCRKEY* key, EVP_PKEY* pkey) {
    auto* rec = static_cast<CrtCrKeyRec*>(CrtMemAllocTag(sizeof(CrtCrKeyRec), CRT_MEM_TAG));
    if (!rec) {
        EVP_PKEY_free(pkey);
        return CRT_E_NO_MEMORY;
    }
    rec->pkey = pkey;
    *key = rec;
    return CRT_OK;
}

}  // namespace

int CrtBigNumInitBigEndian(CRTBIGNUM* num, const void* data, size_t cb) {
    if (cb > INT32_MAX) return CRT_E_INVALID_PARAMETER;
    return wrap_bn(num, BN_bin2bn(static_cast<const unsigned char*>(data), int(cb), nullptr));
}

int CrtBigNumInitLittleEndian(CRTBIGNUM* num, const void* data, size_t cb) {
    if (cb > INT32_MAX) return CRT_E_INVALID_PARAMETER;
    return wrap_bn(num, BN_lebin2bn(static_cast<const unsigned char*>(data), int(cb), nullptr));
}

int CrtBigNumModExp(CRTBIGNUM result, CRTBIGNUM base, CRTBIGNUM exponent, CRTBIGNUM modulus) {
    // result must be an existing handle; its old value is overwritten. For example, base 4,
    // exponent 13 and modulus 497 leave 445 in it.
    if (!result || !base || !exponent || !modulus || BN_is_zero(modulus->bn)) return CRT_E_INVALID_PARAMETER;
    BN_CTX* ctx = BN_CTX_new();
    if (!ctx) return CRT_E_NO_MEMORY;
    int ok = BN_mod_exp(result->bn, base->bn, exponent->bn, modulus->bn, ctx);
    BN_CTX_free(ctx);
    return ok == 1 ? CRT_OK : CRT_E_CRYPTO;
}

int CrtBigNumToBytesBigEndian(CRTBIGNUM num, void* buf, size_t cb) { return bn_to_bytes(num, buf, cb, false); }
int CrtBigNumToBytesLittleEndian(CRTBIGNUM num, void* buf, size_t cb) { return bn_to_bytes(num, buf, cb, true); }
// The smallest cb that the ToBytes calls accept: 3 for 65537, and 0 for the value zero.
size_t CrtBigNumByteWidth(CRTBIGNUM num) { return num ? size_t(BN_num_bytes(num->bn)) : 0; }

void CrtBigNumDestroy(CRTBIGNUM num) {
    if (!num) return;
    BN_clear_free(num->bn);
    CrtMemFree(num);
}

int CrtCrKeyCreateNewRsa(CRTCRKEY* key, uint32_t bits, uint32_t publicExponent) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!ctx) return CRT_E_NO_MEMORY;
    EVP_PKEY* pkey = nullptr;
    BIGNUM* e = BN_new();
    // The order matters: the context must be initialised for key generation before it takes the
    // size and exponent. OpenSSL copies e, so it is freed below on success and failure alike.
    bool ok = e && BN_set_word(e, publicExponent) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(bits)) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &pkey) == 1;
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return CRT_E_CRYPTO;
    return wrap_key(key, pkey);
}

int CrtCrKeyCreateFromFile(CRTCRKEY* key, const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return CRT_E_FILE_NOT_FOUND;
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!pkey) return CRT_E_CRYPTO;
    return wrap_key(key, pkey);
}

int CrtCrKeyQueryRsaModulus(CRTCRKEY key, CRTBIGNUM* modulus) {
    return query_rsa_param(key, OSSL_PKEY_PARAM_RSA_N, modulus);
}

int CrtCrKeyQueryRsaPrivateExponent(CRTCRKEY key, CRTBIGNUM* exponent) {
    return query_rsa_param(key, OSSL_PKEY_PARAM_RSA_D, exponent);
}

void CrtCrKeyRelease(CRTCRKEY key) {
    if (!key) return;
    EVP_PKEY_free(key->pkey);
    CrtMemFree(key);
}

int CrtCrX509CertificateReadFromFile(CRTCRX509* cert, const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return CRT_E_FILE_NOT_FOUND;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (!x) {
        // The PEM attempt has consumed the file, so the DER attempt must start again from the
        // beginning.
        rewind(f);
        x = d2i_X509_fp(f, nullptr);
    }
    fclose(f);
    if (!x) return CRT_E_CRYPTO;
    // Zeroed memory is needed here: i2d_X509 allocates a buffer only when der is null, and would
    // otherwise write through the pointer it finds.
    auto* rec = static_cast<CrtCrX509Rec*>(CrtMemAllocZTag(sizeof(CrtCrX509Rec), CRT_MEM_TAG));
    if (!rec) {
        X509_free(x);
        return CRT_E_NO_MEMORY;
    }
    rec->x509 = x;
    rec->cbDer = i2d_X509(x, &rec->der);
    *cert = rec;
    return CRT_OK;
}

// The bytes belong to the certificate and stay valid until its release.
const uint8_t* CrtCrX509CertificateDer(CRTCRX509 cert, size_t* cb) {
    *cb = cert && cert->cbDer > 0 ? size_t(cert->cbDer) : 0;
    return cert ? cert->der : nullptr;
}

int CrtCrX509CertificateIssuer(CRTCRX509 cert, char* buf, size_t cb) {
    if (!cert || cb == 0 || cb > INT32_MAX) return CRT_E_INVALID_PARAMETER;
    X509_NAME_oneline(X509_get_issuer_name(cert->x509), buf, int(cb));
    return CRT_OK;
}

void CrtCrX509CertificateRelease(CRTCRX509 cert) {
    if (!cert) return;
    OPENSSL_free(cert->der);
    X509_free(cert->x509);
    CrtMemFree(cert);
}
