// CRDPSCard: the smart-card redirection service ("SCARD") of the server, embedded in it.
// The host obtains the interface by name; its requests are not served on this build,
// so every entry answers "not supported".
#pragma once
#include "interfaces.h"

using CRDPSCard = CRDPHostService<24, 32, crdpInterfaceNotSupported>;
