// Critical sections of the runtime as the plug-in uses them: made and deleted by the
// owner, entered and left by any thread.
#pragma once
#include <corvrt/corvrt.h>

// Critical sections through the runtime; a lock pointer within 4096 of null counts as null.
using CRDPCRITSECT = CRTCRITSECT*;
int crdpCritSectCreate(const char* name, CRDPCRITSECT* out);
void crdpCritSectDelete(CRDPCRITSECT* lock);
int crdpCritSectEnter(CRDPCRITSECT lock);
void crdpCritSectLeave(CRDPCRITSECT lock);
bool crdpCritSectIsInitialized(CRDPCRITSECT lock);
bool crdpCritSectIsOwner(CRDPCRITSECT lock);
