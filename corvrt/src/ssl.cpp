// TLS server sessions over OpenSSL on caller-owned non-blocking sockets. "Want read"
// and "want write" become CRT_E_TRY_AGAIN; the caller waits on the socket and retries.
#include "corvrt/ssl.h"

#include "corvrt/mem.h"
#include "corvrt/status.h"
#include "corvrt/string.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

struct CrtCrSslRec {
    SSL_CTX* ctx;
};
struct CrtCrSslSessionRec {
    SSL* ssl;
};

namespace {

// Has to follow the failed call directly on the same thread, as SSL_get_error looks at the return
// value, the session and the thread's error queue. That is why the callers clear the queue first:
// a stale entry would turn a plain "try again" into CRT_E_SSL.
int map_error(SSL* ssl, int ret) {
    switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return CRT_E_TRY_AGAIN;
    case SSL_ERROR_ZERO_RETURN: return CRT_E_PEER_CLOSED;
    // A socket-level failure with nothing in the error queue is taken as the peer having gone away
    // without a TLS close.
    case SSL_ERROR_SYSCALL: return ERR_peek_error() == 0 ? CRT_E_PEER_CLOSED : CRT_E_SSL;
    default: return CRT_E_SSL;
    }
}

}  // namespace

int CrtCrSslCreate(CRTCRSSL* out, uint32_t) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return CRT_E_NO_MEMORY;
    auto* rec = static_cast<CrtCrSslRec*>(CrtMemAllocTag(sizeof(CrtCrSslRec), CRT_MEM_TAG));
    if (!rec) {
        SSL_CTX_free(ctx);
        return CRT_E_NO_MEMORY;
    }
    // With partial writes a successful write may report fewer bytes than given, so callers must
    // advance by cbWritten. The moving buffer mode lets a retry pass the same data at another
    // address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    rec->ctx = ctx;
    *out = rec;
    return CRT_OK;
}

int CrtCrSslSetCertificateFile(CRTCRSSL ssl, const char* path, uint32_t) {
    if (!ssl || !path) return CRT_E_INVALID_PARAMETER;
    ERR_clear_error();
    // Any load failure, a malformed file included, comes back as CRT_E_FILE_NOT_FOUND.
    return SSL_CTX_use_certificate_chain_file(ssl->ctx, path) == 1 ? CRT_OK : CRT_E_FILE_NOT_FOUND;
}

int CrtCrSslSetPrivateKeyFile(CRTCRSSL ssl, const char* path, uint32_t) {
    if (!ssl || !path) return CRT_E_INVALID_PARAMETER;
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(ssl->ctx, path, SSL_FILETYPE_PEM) != 1) return CRT_E_FILE_NOT_FOUND;
    // The key is compared with the certificate in the context, so the certificate has to be set
    // first.
    return SSL_CTX_check_private_key(ssl->ctx) == 1 ? CRT_OK : CRT_E_CRYPTO;
}

// Either file or dir may be null, but OpenSSL fails the call when both are.
int CrtCrSslLoadTrustedRootCerts(CRTCRSSL ssl, const char* file, const char* dir) {
    if (!ssl) return CRT_E_INVALID_PARAMETER;
    ERR_clear_error();
    return SSL_CTX_load_verify_locations(ssl->ctx, file, dir) == 1 ? CRT_OK : CRT_E_FILE_NOT_FOUND;
}

int CrtCrSslSetNoPeerVerify(CRTCRSSL ssl) {
    if (!ssl) return CRT_E_INVALID_PARAMETER;
    SSL_CTX_set_verify(ssl->ctx, SSL_VERIFY_NONE, nullptr);
    return CRT_OK;
}

void CrtCrSslRelease(CRTCRSSL ssl) {
    if (!ssl) return;
    // OpenSSL counts references and every session holds one, so sessions still open keep the
    // context alive after this.
    SSL_CTX_free(ssl->ctx);
    CrtMemFree(ssl);
}

int CrtCrSslCreateSessionForNativeSocket(CRTCRSSL ssl, int sock, uint32_t, CRTCRSSLSESSION* out) {
    if (!ssl || sock < 0) return CRT_E_INVALID_PARAMETER;
    SSL* s = SSL_new(ssl->ctx);
    if (!s) return CRT_E_NO_MEMORY;
    auto* rec = static_cast<CrtCrSslSessionRec*>(CrtMemAllocTag(sizeof(CrtCrSslSessionRec), CRT_MEM_TAG));
    // Both failures share one cleanup: CrtMemFree accepts a null record, and SSL_free leaves the
    // socket open because SSL_set_fd does not take ownership of it.
    if (!rec || SSL_set_fd(s, sock) != 1) {
        CrtMemFree(rec);
        SSL_free(s);
        return CRT_E_NO_MEMORY;
    }
    SSL_set_accept_state(s);
    rec->ssl = s;
    *out = rec;
    return CRT_OK;
}

// On CRT_E_TRY_AGAIN, call again once the socket is ready; the handshake resumes where it stopped.
int CrtCrSslSessionAccept(CRTCRSSLSESSION session, uint32_t) {
    if (!session) return CRT_E_INVALID_HANDLE;
    ERR_clear_error();
    int ret = SSL_accept(session->ssl);
    return ret == 1 ? CRT_OK : map_error(session->ssl, ret);
}

int CrtCrSslSessionRead(CRTCRSSLSESSION session, void* buf, size_t cb, size_t* cbRead) {
    *cbRead = 0;
    if (!session) return CRT_E_INVALID_HANDLE;
    ERR_clear_error();
    int ret = SSL_read_ex(session->ssl, buf, cb, cbRead);
    return ret == 1 ? CRT_OK : map_error(session->ssl, ret);
}

int CrtCrSslSessionWrite(CRTCRSSLSESSION session, const void* buf, size_t cb, size_t* cbWritten) {
    *cbWritten = 0;
    if (!session) return CRT_E_INVALID_HANDLE;
    ERR_clear_error();
    int ret = SSL_write_ex(session->ssl, buf, cb, cbWritten);
    return ret == 1 ? CRT_OK : map_error(session->ssl, ret);
}

// Counts decrypted bytes already held inside OpenSSL. Polling the socket does not show them, so
// check here before waiting for more input.
size_t CrtCrSslSessionPending(CRTCRSSLSESSION session) { return session ? size_t(SSL_pending(session->ssl)) : 0; }

int CrtCrSslSessionGetVersion(CRTCRSSLSESSION session, char* buf, size_t cb) {
    if (!session) return CRT_E_INVALID_HANDLE;
    return CrtStrCopy(buf, cb, SSL_get_version(session->ssl));
}

int CrtCrSslSessionQueryCertIssuer(CRTCRSSLSESSION session, char* buf, size_t cb) {
    // X509_NAME_oneline takes the size as an int, hence the upper limit. It cuts a longer name to
    // fit.
    if (!session || cb == 0 || cb > INT32_MAX) return CRT_E_INVALID_PARAMETER;
    // This is the server's own certificate, not the peer's. The pointer is borrowed from the
    // session and must not be freed.
    X509* cert = SSL_get_certificate(session->ssl);
    if (!cert) return CRT_E_NOT_FOUND;
    X509_NAME_oneline(X509_get_issuer_name(cert), buf, int(cb));
    return CRT_OK;
}

void CrtCrSslSessionRelease(CRTCRSSLSESSION session) {
    if (!session) return;
    // Frees the TLS state only; the caller still has to close the socket.
    SSL_free(session->ssl);
    CrtMemFree(session);
}
