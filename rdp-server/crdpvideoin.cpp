#include "crdpvideoin.h"

int CRDPVideoIn::GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
    int rc = crdpCheckInterface(iface, 1, 48, callbacks, 1, 48);
    if (rc < 0) return rc;
    m_host.Keep(callbacks, 48, hostCtx);
    crdpFillInterface(iface, reinterpret_cast<void*>(&crdpInterfaceNotSupported));
    return 0;
}
