#include "crdpinput.h"

namespace {

// The interface's one entry: the host has nothing to tell the touch service.
void input_entry_noop(void*) {}

}  // namespace

int CRDPInput::GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
    int rc = crdpCheckInterface(iface, 1, 24, callbacks, 1, 32);
    if (rc < 0) return rc;
    m_host.Keep(callbacks, 32, hostCtx);
    crdpFillInterface(iface, reinterpret_cast<void*>(&input_entry_noop));
    return 0;
}
