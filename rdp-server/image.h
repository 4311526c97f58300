// The IMAGE interface: pictures the host hands over for a screen instead of
// framebuffer updates. A bitmap image writes its pixels into the shadow buffer; a
// video image feeds a direct stream of the video handler, whose events (playback
// started) go back to the host through its notification callback. Every image is a
// CRDPImage made by the interface's create entry for one screen; its handle is the
// object. Called from the host's threads; the shadow buffer and the handler lock
// themselves.
#pragma once
#include "interfaces.h"

int imageGetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks);
