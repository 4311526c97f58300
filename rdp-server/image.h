// The IMAGE interface: pictures the host hands over for a screen instead of
// framebuffer updates. This build checks the tables and answers every image request
// with "not supported". Called from the host's threads.
#pragma once
#include "interfaces.h"

int imageGetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks);
