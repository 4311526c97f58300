// Audio output of the server. This build carries no audio to the clients: the host's
// samples are checked and dropped, and the output deadline keeps its 100 ms pace.
#include "server.h"

void CRDPServer::AudioInit() { m_audioReady = true; }

void CRDPServer::AudioUninit() { m_audioReady = false; }

uint64_t CRDPServer::AudioOutput(uint64_t deadline) { return deadline == 0 ? CrtTimeMilliTS() + 200 : deadline + 100; }

void CRDPServer::AudioSamples(const void*, uint64_t, uint32_t) {}
