// Host call records for the smart-card fuzz targets: a record of any function filled
// from fuzz bytes, its references pointed at valid memory (names at the caller's
// terminated text, data at a zeroed block as large as any length the encoder takes).
#pragma once
#include "scardndr.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline const uint8_t kFuzzScardData[kScardMaxData] = {};

// Room for the largest call record.
struct FuzzScardRecord {
    alignas(8) uint8_t bytes[sizeof(SCardTransmitCall)];
};

// A bit of each record chooses whether a reference is there.
inline void fuzzScardRecord(uint32_t function, const uint8_t* p, size_t size, const char* name,
                            FuzzScardRecord* record) {
    memset(record->bytes, 0, sizeof record->bytes);
    if (size) memcpy(record->bytes, p, std::min(size, sizeof record->bytes));
    switch (function) {
    case SCARD_FN_GETSTATUSCHANGE: {
        auto* c = reinterpret_cast<SCardGetStatusChangeCall*>(record->bytes);
        for (auto& r : c->readers) r.reader = (r.dwCurrentState & 1) ? name : nullptr;
        break;
    }
    case SCARD_FN_CONNECT: {
        auto* c = reinterpret_cast<SCardConnectCall*>(record->bytes);
        c->reader = (c->dwShareMode & 1) ? name : nullptr;
        break;
    }
    case SCARD_FN_TRANSMIT: {
        auto* c = reinterpret_cast<SCardTransmitCall*>(record->bytes);
        c->send = (c->cbRecv & 1) ? kFuzzScardData : nullptr;
        break;
    }
    case SCARD_FN_CONTROL: {
        auto* c = reinterpret_cast<SCardControlCall*>(record->bytes);
        c->in = (c->cbOut & 1) ? kFuzzScardData : nullptr;
        break;
    }
    case SCARD_FN_SETATTRIB: {
        auto* c = reinterpret_cast<SCardSetAttribCall*>(record->bytes);
        c->attr = (c->dwAttrId & 1) ? kFuzzScardData : nullptr;
        break;
    }
    default: break;
    }
}
