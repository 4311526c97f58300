#include "tsmf.h"

int CRDPTSMF::GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
    int rc = crdpCheckInterface(iface, 1, 40, callbacks, 1, 24);
    if (rc < 0) return rc;
    m_host.Keep(callbacks, 24, hostCtx);
    crdpFillInterface(iface, reinterpret_cast<void*>(&crdpInterfaceNotSupported));
    return 0;
}
