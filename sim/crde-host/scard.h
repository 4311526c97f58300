// The smart-card driver of crde-host: the host side of the plug-in's "SCARD"
// interface. Commands make one SCardRequest each, numbered so that its answer can be
// found: the command's line carries the number and the status of the request, and the
// answer comes later as a line {"event": "scard-response", "request": N, ...} with the
// result record decoded. Attach and detach of a client's device come as
// {"event": "scard-notify", ...}. Contexts and handles are written as hex, a handle as
// "CONTEXT:HANDLE"; "-" stands for an empty one. The plug-in answers from its own
// threads, so the few things kept between calls are under a lock.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

class HostScard {
public:
    using Emit = std::function<void(nlohmann::ordered_json)>;
    using GetInterfaceFn = int (*)(void* server, const char* name, void* table, const void* callbacks, void* ctx);

    explicit HostScard(Emit emit) : m_emit(std::move(emit)) {}

    // Asks the server for "SCARD" with this driver's callbacks; the status.
    int Attach(void* server, GetInterfaceFn getInterface);
    //   establish CLIENT DEVICE | listreaders CTX | release CTX | cancel CTX
    //   getstatuschange CTX TIMEOUT [READER STATE]...   (READER "-" is no name)
    //   connect CTX READER SHARE PROTOCOLS | status H | disconnect H [DISPOSITION]
    //   transmit H HEX [PROTOCOL [RECEIVE]] | control H CODE HEX [OUTPUT] | getattrib H ID [LENGTH]
    // Reader names with spaces are written in double quotes.
    void Command(std::istringstream& in, nlohmann::ordered_json& out);

private:
    static int OnNotify(void* self, uint32_t event, const void* data, uint32_t cb);
    static void OnResponse(void* self, int32_t status, void* request, uint32_t function, const void* result,
                           uint32_t cb);
    nlohmann::ordered_json Decode(uint32_t function, const void* result, uint32_t cb);

    Emit m_emit;
    void* m_server = nullptr;
    uint64_t m_interface[3] = {};  // header and SCardRequest, filled by the plug-in
    uint64_t m_callbacks[4] = {};
    std::atomic<uint64_t> m_lastRequest{0};
    std::mutex m_lock;
    std::map<std::string, uint32_t> m_protocols;  // each connected handle's active protocol
};
