// CRDPSCard: the smart-card redirection service ("SCARD") of the server, embedded in it. The
// host obtains the interface by name; its requests are not served on this build, so
// every entry answers "not supported". Called from the host's threads (GetInterface)
// and the server's start and destruction (Init, Shutdown).
#pragma once
#include "interfaces.h"

class CRDPSCard {
public:
    int Init() { return 0; }
    void Shutdown() {}
    int GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx);

private:
    CRDEHostInterface m_host{};
};
