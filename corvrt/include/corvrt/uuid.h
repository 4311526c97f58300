// Random (version 4) UUIDs of libCorvRT. Safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct CRTUUID {
    uint8_t au8[16];
};

int CrtUuidCreate(CRTUUID* uuid);
int CrtUuidClear(CRTUUID* uuid);
// Lower-case 8-4-4-4-12 text; needs 37 bytes.
int CrtUuidToStr(const CRTUUID* uuid, char* buf, size_t cb);
