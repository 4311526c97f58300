/*
 * Checks and fills the function tables exchanged with the host, and keeps a copy of the host's
 * side.
 */
#include "interfaces.h"

#include <corvrt/status.h>

#include <cstring>

int crdpCheckInterface(const CRDEInterfaceHeader* iface, uint64_t version, uint64_t size,
                       const CRDEInterfaceHeader* callbacks, uint64_t cbVersion, uint64_t cbSize) {
    if (!iface || iface->u64Version != version || iface->u64Size != size) return CRT_E_VERSION_MISMATCH;
    if (cbSize == 0) return CRT_OK;
    if (!callbacks || callbacks->u64Version != cbVersion || callbacks->u64Size != cbSize) return CRT_E_VERSION_MISMATCH;
    return CRT_OK;
}

int crdpInterfaceNotSupported(void*) { return CRT_E_NOT_SUPPORTED; }

void crdpFillInterface(CRDEInterfaceHeader* iface, void* fn) {
    auto* table = reinterpret_cast<CRDEInterfaceTable*>(iface);
    // A table of 72 bytes gives (72 - 16) / 8 = 7 entries; the loop's limit of 8 matches the
    // record.
    uint64_t count = (iface->u64Size - sizeof(CRDEInterfaceHeader)) / sizeof(void*);
    for (uint64_t i = 0; i < count && i < 8; i++) table->entries[i] = fn;
}

void CRDEHostInterface::Keep(const CRDEInterfaceHeader* table, uint64_t cb, void* ctx) {
    // Cleared first, so entries beyond a shorter table read as null.
    callbacks = {};
    if (table) memcpy(&callbacks, table, cb < sizeof callbacks ? cb : sizeof callbacks);
    hostCtx = ctx;
}
