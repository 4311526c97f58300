// Helpers shared by the plug-in's unit tests: a capture of the runtime log and a
// transport that serves bytes from memory.
#pragma once
#include "transport.h"
#include "utils.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Collects log lines in a string for as long as an instance lives, and stands in for a network
// peer by handing out a byte vector and recording each Send as its own entry. A capture must exist
// before the code whose lines a test wants to find. The transport ignores connection ids, so one
// input stream and one list of sent buffers serve whatever id is passed.
struct LogCapture {
    std::mutex lock;
    std::string text;
    explicit LogCapture(const char* levels = "428=0x310") {
        CrtLogSetGroupFlags(levels);
        CrtLogSetWriter(&LogCapture::write, this);
    }
    // Detaches the writer before the members go away, because the log holds a raw pointer to this
    // object.
    ~LogCapture() {
        CrtLogSetWriter(nullptr, nullptr);
        CrtLogSetGroupFlags(nullptr);
    }
    bool Has(const std::string& s) {
        std::lock_guard g(lock);
        return text.find(s) != std::string::npos;
    }
    size_t Count(const std::string& s) {
        std::lock_guard g(lock);
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches count: "aa"
        // occurs twice in "aaa".
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) n++;
        return n;
    }
    // Static, so that it fits a plain function pointer; ctx carries the object. The lock lets
    // another thread log while a test searches the text.
    static void write(void* ctx, const char* line, size_t len) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard g(self->lock);
        self->text.append(line, len);
    }
};

// Serves `input` to Recv in chunks of at most `chunk` bytes and records what is sent.
class MemoryTransport : public CRDPTransport {
public:
    std::vector<uint8_t> input;
    size_t at = 0;
    size_t chunk = 1 << 20;
    std::vector<std::vector<uint8_t>> sent;

    int Open() override { return 0; }
    void Stop() override {}
    int Process() override { return 0; }
    void Close() override {}
    int TLSInit(CRDPTRANSPORTID) override { return 0; }
    int TLSStart(CRDPTRANSPORTID) override { return 0; }
    int Recv(CRDPTRANSPORTID, void* buf, uint32_t cb, uint32_t* cbRead) override {
        // With 10 bytes left, chunk 4 and cb 8, successive calls return 4, 4 and 2 bytes.
        size_t n = std::min({size_t(cb), chunk, input.size() - at});
        // Exhausted input reads as a disconnect, and *cbRead is then left as it was.
        if (n == 0) return CRDP_DISCONNECT;
        memcpy(buf, input.data() + at, n);
        at += n;
        *cbRead = uint32_t(n);
        return 0;
    }
    int Send(CRDPTRANSPORTID, const void* data, uint32_t cb) override {
        auto* p = static_cast<const uint8_t*>(data);
        sent.emplace_back(p, p + cb);
        return 0;
    }
    void LogonDone(CRDPTRANSPORTID) override {}
    const char* ConnectionInfo(CRDPTRANSPORTID) override { return ""; }
    uint64_t BytesReceived(CRDPTRANSPORTID) override { return 0; }
    uint64_t BytesSent(CRDPTRANSPORTID) override { return 0; }
    uint64_t BytesReceivedTotal() override { return 0; }
    uint64_t BytesSentTotal() override { return 0; }
    uint16_t Port() override { return 0; }
};
