// Status codes of libCorvRT: plain ints, negative on failure, 0 for success and
// positive values for success with extra information. Shared by every Crt* call.
// Pure constants; safe from any thread.
#pragma once

enum : int {
    CRT_OK = 0,
    CRT_E_GENERAL = -1,
    CRT_E_INVALID_PARAMETER = -2,
    CRT_E_INVALID_HANDLE = -4,
    CRT_E_NO_MEMORY = -8,
    CRT_E_NOT_FOUND = -10,
    CRT_E_VERSION_MISMATCH = -11,
    CRT_E_WRONG_ORDER = -22,
    CRT_E_NOT_OWNER = -23,
    CRT_E_INVALID_STATE = -32,
    CRT_E_NOT_SUPPORTED = -37,
    CRT_E_SEM_DESTROYED = -38,
    CRT_E_INTERRUPTED = -39,
    CRT_E_TIMEOUT = -40,
    CRT_E_BUFFER_OVERFLOW = -41,
    CRT_E_BUFFER_UNDERFLOW = -42,
    CRT_E_TRY_AGAIN = -52,
    CRT_E_NO_DATA = -61,
    CRT_E_OUT_OF_RANGE = -54,
    CRT_E_TRAILING_CHARS = -56,
    CRT_E_NO_DIGITS = -57,
    CRT_E_INVALID_UTF8 = -58,
    CRT_E_INVALID_UTF16 = -59,
    CRT_E_WRONG_STATE = -79,
    CRT_E_FILE_NOT_FOUND = -102,
    CRT_E_ACCESS_DENIED = -103,
    CRT_E_CRYPTO = -22400,
    CRT_E_SSL = -22401,
    CRT_E_PEER_CLOSED = -22402,
};

#define CRT_SUCCESS(rc) ((rc) >= 0)
#define CRT_FAILURE(rc) ((rc) < 0)

// Short English name of a status for log lines; "unknown status" for others.
const char* CrtStatusName(int rc);
