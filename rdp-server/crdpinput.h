// CRDPInput: the multitouch input service of the server ("CRDE::INPUT"), embedded in
// the server. The host obtains the interface; touch channels of the clients report to
// it. Its one entry does nothing: the host has nothing to tell the touch service.
#pragma once
#include "interfaces.h"

inline void crdpInputEntry(void*) {}
using CRDPInput = CRDPHostService<24, 32, crdpInputEntry>;
