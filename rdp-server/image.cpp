#include "image.h"

int imageGetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks) {
    int rc = crdpCheckInterface(iface, 1, 72, callbacks, 1, 24);
    if (rc < 0) return rc;
    crdpFillInterface(iface, reinterpret_cast<void*>(&crdpInterfaceNotSupported));
    return 0;
}
