/*
 * Makes random version 4 UUIDs, clears them and prints them as lowercase hex, with bytes in
 * storage order. The text takes 36 characters and a terminator, so a buffer under 37 bytes is
 * refused and left untouched.
 */
#include "corvrt/uuid.h"

#include "corvrt/crypto.h"
#include "corvrt/status.h"

#include <cstdio>
#include <cstring>

int CrtUuidCreate(CRTUUID* uuid) {
    int rc = CrtCrRandBytes(uuid->au8, sizeof uuid->au8);
    if (rc < 0) return rc;
    uuid->au8[6] = uint8_t((uuid->au8[6] & 0x0F) | 0x40);  // version 4
    uuid->au8[8] = uint8_t((uuid->au8[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return CRT_OK;
}

int CrtUuidClear(CRTUUID* uuid) {
    memset(uuid, 0, sizeof *uuid);
    return CRT_OK;
}

int CrtUuidToStr(const CRTUUID* uuid, char* buf, size_t cb) {
    if (cb < 37) return CRT_E_BUFFER_OVERFLOW;
    const uint8_t* b = uuid->au8;
    snprintf(buf, cb, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return CRT_OK;
}
