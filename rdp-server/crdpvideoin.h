// CRDPVideoIn: the camera input service ("VIDEOIN") of the server, embedded in it. The
// host obtains the interface by name; its requests are not served on this build, so
// every entry answers "not supported".
#pragma once
#include "interfaces.h"

using CRDPVideoIn = CRDPHostService<48, 48, crdpInterfaceNotSupported>;
