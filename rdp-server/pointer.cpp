#include "pointer.h"

#include "server.h"

namespace {

void mouseptr_shape(void* serverCtx, const void* shape) {
    if (serverCtx) pointerColorPointer(static_cast<CRDPServer*>(serverCtx), static_cast<const CRDPPointerShape*>(shape));
}

}  // namespace

void CRDPPointerSlots::Init() {
    for (auto& s : slots) s = {0, kNone, kNone, 0, nullptr};
    head = tail = current = kNone;
    count = 0;
    idCounter = 0;
}

void CRDPPointerSlots::FreeAll() {
    for (auto& s : slots) {
        CrtMemFree(s.shape);
        s = {0, kNone, kNone, 0, nullptr};
    }
    head = tail = current = kNone;
    count = 0;
}

int pointerGetInterface(CRDEInterfaceHeader* iface, CRDPServer*) {
    int rc = crdpCheckInterface(iface, 1, 24, nullptr, 0, 0);
    if (rc < 0) return rc;
    crdpFillInterface(iface, reinterpret_cast<void*>(&mouseptr_shape));
    return 0;
}

// Pointer shapes do not reach the clients on this build; the slots stay empty.
void pointerColorPointer(CRDPServer*, const CRDPPointerShape*) {}
