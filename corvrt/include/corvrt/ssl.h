// TLS server sessions of libCorvRT over native sockets (OpenSSL). A CRTCRSSL holds the
// certificate, private key and trusted roots; sessions made from it run on a
// non-blocking socket the caller owns: accept, read and write answer CRT_E_TRY_AGAIN
// when the socket has to become readable or writable first. Peers are not verified
// unless asked. A session is not thread-safe: callers serialise its calls.
#pragma once
#include <cstddef>
#include <cstdint>

struct CrtCrSslRec;
struct CrtCrSslSessionRec;
using CRTCRSSL = CrtCrSslRec*;
using CRTCRSSLSESSION = CrtCrSslSessionRec*;

constexpr uint32_t CRT_CRSSL_FLAGS_SERVER = 1;
constexpr uint32_t CRT_CRSSL_FILE_PEM = 0;

int CrtCrSslCreate(CRTCRSSL* ssl, uint32_t flags);
int CrtCrSslSetCertificateFile(CRTCRSSL ssl, const char* path, uint32_t flags);
int CrtCrSslSetPrivateKeyFile(CRTCRSSL ssl, const char* path, uint32_t flags);
int CrtCrSslLoadTrustedRootCerts(CRTCRSSL ssl, const char* file, const char* dir);
int CrtCrSslSetNoPeerVerify(CRTCRSSL ssl);
void CrtCrSslRelease(CRTCRSSL ssl);

int CrtCrSslCreateSessionForNativeSocket(CRTCRSSL ssl, int sock, uint32_t flags, CRTCRSSLSESSION* session);
int CrtCrSslSessionAccept(CRTCRSSLSESSION session, uint32_t flags);
// *cbRead is 0 with CRT_E_PEER_CLOSED when the peer ended the session.
int CrtCrSslSessionRead(CRTCRSSLSESSION session, void* buf, size_t cb, size_t* cbRead);
int CrtCrSslSessionWrite(CRTCRSSLSESSION session, const void* buf, size_t cb, size_t* cbWritten);
// Decrypted bytes held in the session that the socket no longer shows.
size_t CrtCrSslSessionPending(CRTCRSSLSESSION session);
int CrtCrSslSessionGetVersion(CRTCRSSLSESSION session, char* buf, size_t cb);
// Issuer name of the certificate this side presents.
int CrtCrSslSessionQueryCertIssuer(CRTCRSSLSESSION session, char* buf, size_t cb);
void CrtCrSslSessionRelease(CRTCRSSLSESSION session);
