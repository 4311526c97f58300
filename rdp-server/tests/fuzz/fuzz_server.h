// The server that every input of a protocol fuzz target connects to. Setting up a
// server (its screens above all) costs far more than running one input, so a run
// makes it once and gives each input a fresh client on it instead.
#pragma once
#include "../protocol.h"

// Made on the first call with `screens` and never destroyed (the run ends with the
// process). What its host recorded for earlier inputs is dropped on every call, so
// nothing grows over a long run.
inline TestServer& fuzzServer(const std::vector<std::pair<uint32_t, uint32_t>>& screens = {{1024, 768}}) {
    static TestServer* server = new TestServer(screens);
    server->host.ClearRecords();
    return *server;
}
