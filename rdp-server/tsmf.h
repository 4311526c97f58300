// CRDPTSMF: the raw TSMF channel service ("TSMFRAW") of the server, embedded in it. The
// host obtains the interface by name; its requests are not served on this build, so
// every entry answers "not supported".
#pragma once
#include "interfaces.h"

using CRDPTSMF = CRDPHostService<40, 24, crdpInterfaceNotSupported>;
