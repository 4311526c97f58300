// libCorvRT: the runtime library a hypervisor plug-in takes its system services from.
// Include this for everything; each area has its own header beside it.
#pragma once
#include "corvrt/status.h"
#include "corvrt/mem.h"
#include "corvrt/critsect.h"
#include "corvrt/semaphore.h"
#include "corvrt/thread.h"
#include "corvrt/log.h"
#include "corvrt/string.h"
#include "corvrt/time.h"
#include "corvrt/uuid.h"
#include "corvrt/digest.h"
#include "corvrt/crypto.h"
#include "corvrt/ssl.h"
#include "corvrt/heap.h"
