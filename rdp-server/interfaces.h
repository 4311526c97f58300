// The extra interfaces the host asks for by name (CRDEGetInterface): each owner checks
// the two table headers, keeps the host's callback table and context, and fills its
// entries. The tables are plain records of a header and function pointers.
#pragma once
#include "crdpapi.h"

// Both headers must carry the expected version and size, else CRT_E_VERSION_MISMATCH
// (-11) and nothing is touched. A null callback header is accepted when cbSize is 0.
int crdpCheckInterface(const CRDEInterfaceHeader* iface, uint64_t version, uint64_t size,
                       const CRDEInterfaceHeader* callbacks, uint64_t cbVersion, uint64_t cbSize);

// The entry of an interface whose service is not offered on this build: answers
// CRT_E_NOT_SUPPORTED to every call.
int crdpInterfaceNotSupported(void* ctx);

// A host interface table: the header and up to 8 entries.
struct CRDEInterfaceTable {
    CRDEInterfaceHeader header;
    void* entries[8];
};
// Fills the entries of a checked table (count from its size) with `fn`; the header
// keeps the version and size the host gave.
void crdpFillInterface(CRDEInterfaceHeader* iface, void* fn);

// The host's side of one interface: a copy of its callback table and its context.
struct CRDEHostInterface {
    CRDEInterfaceTable callbacks;
    void* hostCtx;
    // Copies a checked callback table of cb bytes (at most the record's size).
    void Keep(const CRDEInterfaceHeader* table, uint64_t cb, void* ctx);
};

// A host interface the server embeds: the host obtains it by name (GetInterface) and
// leaves its own callback table and context with it. Both tables are version 1 of the
// sizes given, and every entry of the server's table is `Entry`. Called from the host's
// threads.
template <uint64_t TableSize, uint64_t CallbackSize, auto Entry>
class CRDPHostService {
public:
    int GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
        int rc = crdpCheckInterface(iface, 1, TableSize, callbacks, 1, CallbackSize);
        if (rc < 0) return rc;
        m_host.Keep(callbacks, CallbackSize, hostCtx);
        crdpFillInterface(iface, reinterpret_cast<void*>(Entry));
        return 0;
    }

private:
    CRDEHostInterface m_host{};
};
