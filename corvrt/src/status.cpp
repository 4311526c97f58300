/*
 * Maps a status code to a short English phrase for messages. The phrases are string literals, so
 * callers neither free them nor worry about their lifetime, and any thread may ask at any time.
 */
#include "corvrt/status.h"

// A new status code needs its own case here, or it falls through to null. Two codes with the same
// value would not compile, as case labels must differ.
const char* CrtStatusName(int rc) {
    switch (rc) {
    case CRT_OK: return "success";
    case CRT_E_GENERAL: return "general failure";
    case CRT_E_INVALID_PARAMETER: return "invalid parameter";
    case CRT_E_INVALID_HANDLE: return "invalid handle";
    case CRT_E_NO_MEMORY: return "out of memory";
    case CRT_E_NOT_FOUND: return "not found";
    case CRT_E_VERSION_MISMATCH: return "version mismatch";
    case CRT_E_WRONG_ORDER: return "wrong order";
    case CRT_E_NOT_OWNER: return "not owner";
    case CRT_E_INVALID_STATE: return "invalid state";
    case CRT_E_NOT_SUPPORTED: return "not supported";
    case CRT_E_SEM_DESTROYED: return "semaphore destroyed";
    case CRT_E_INTERRUPTED: return "interrupted";
    case CRT_E_TIMEOUT: return "timeout";
    case CRT_E_BUFFER_OVERFLOW: return "buffer overflow";
    case CRT_E_TRY_AGAIN: return "try again";
    case CRT_E_OUT_OF_RANGE: return "out of range";
    case CRT_E_TRAILING_CHARS: return "trailing characters";
    case CRT_E_NO_DIGITS: return "no digits";
    case CRT_E_INVALID_UTF8: return "invalid UTF-8";
    case CRT_E_INVALID_UTF16: return "invalid UTF-16";
    case CRT_E_NO_DATA: return "no data";
    case CRT_E_WRONG_STATE: return "wrong state";
    case CRT_E_FILE_NOT_FOUND: return "file not found";
    case CRT_E_ACCESS_DENIED: return "access denied";
    case CRT_E_CRYPTO: return "cryptographic failure";
    case CRT_E_SSL: return "TLS failure";
    case CRT_E_PEER_CLOSED: return "peer closed";
    // Unknown codes give null instead of a placeholder text, so a caller must test the result
    // before printing it.
    default: return nullptr;
    }
}
