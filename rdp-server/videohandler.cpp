#include "videohandler.h"

#include "utils.h"

struct VideoHandler {
    CRDPServer* server;
};

int videoHandlerCreate(CRDPServer* server, VideoHandler** out) {
    auto* h = static_cast<VideoHandler*>(CrtMemAllocZTag(sizeof(VideoHandler), CRT_MEM_TAG));
    if (!h) return CRT_E_NO_MEMORY;
    h->server = server;
    *out = h;
    return CRT_OK;
}

void videoHandlerDestroy(VideoHandler* handler) { CrtMemFree(handler); }

uint64_t videoHandlerStep(VideoHandler*, CRDPServer*, uint64_t) { return UINT64_MAX; }
void videoHandlerOutputEvent(VideoHandler*, CRDPServer*, const OutputEvent*) {}
void videoHandlerStopAll(VideoHandler*, CRDPServer*) {}
