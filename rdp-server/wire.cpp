/*
 * Parses BER lengths and tagged elements on a copy of the reader and assigns the copy back only on
 * success, so a failed parse leaves the caller's cursor where it was.
 */
#include "wire.h"

bool CRDPReader::BerLength(uint32_t* length) {
    CRDPReader r = *this;
    uint8_t first;
    if (!r.U8(&first)) return false;
    uint32_t v = first;
    if (first >= 0x80) {
        uint32_t n = first & 0x7F;
        if (n == 0 || n > 4 || !r.HasLeft(n)) return false;
        // The first byte comes first in weight: 82 01 0A gives n = 2 and v = 0x010A = 266.
        v = 0;
        for (uint32_t i = 0; i < n; i++) {
            uint8_t b;
            r.U8(&b);
            v = v << 8 | b;
        }
    }
    *length = v;
    *this = r;
    return true;
}

bool CRDPReader::BerElement(uint8_t tag, CRDPReader* value) {
    CRDPReader r = *this;
    uint8_t got;
    uint32_t length;
    if (!r.U8(&got) || got != tag || !r.BerLength(&length) || !r.Sub(length, value)) return false;
    *this = r;
    return true;
}
