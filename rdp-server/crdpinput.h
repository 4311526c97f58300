// CRDPInput: the multitouch input service of the server ("CRDE::INPUT"), embedded in
// the server. The host obtains the interface; touch channels of the clients report to
// it. Called from the host's threads (GetInterface) and the server's start and
// destruction (Init, Shutdown).
#pragma once
#include "interfaces.h"

class CRDPInput {
public:
    int Init() { return 0; }
    void Shutdown() {}
    int GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx);

private:
    CRDEHostInterface m_host{};
};
