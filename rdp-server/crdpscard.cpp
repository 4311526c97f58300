#include "crdpscard.h"

int CRDPSCard::GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
    int rc = crdpCheckInterface(iface, 1, 24, callbacks, 1, 32);
    if (rc < 0) return rc;
    m_host.Keep(callbacks, 32, hostCtx);
    crdpFillInterface(iface, reinterpret_cast<void*>(&crdpInterfaceNotSupported));
    return 0;
}
