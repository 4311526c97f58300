// The plug-in's log: group 428 of the runtime's release logger, at the ordinary
// level (0x10), the protocol trace (0x100) and statistics (0x200). Any thread may log.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr uint32_t CRDP_LOG_GROUP = 428;
constexpr uint32_t CRDP_LOG_NORMAL = 0x10;
constexpr uint32_t CRDP_LOG_DETAIL = 0x100;
constexpr uint32_t CRDP_LOG_STAT = 0x200;

bool crdpLogEnabled(uint32_t flags);
// An ordinary message: "CRDP: " and then the text, as two records of one line.
void crdpLog(const char* fmt, ...);
// The text as it stands at the ordinary level (texts that carry their own prefix).
void crdpLogRaw(const char* fmt, ...);
// A protocol trace (0x100) and a statistics line (0x200), both without a prefix.
void crdpLogDetail(const char* fmt, ...);
void crdpLogStat(const char* fmt, ...);

// Messages that repeat stop after `limit` per process; each call site has its counter.
#define CRDP_LOG_LIMITED(limit, ...)                                                               \
    do {                                                                                           \
        static std::atomic<uint32_t> crdpLogCount_{0};                                             \
        if (crdpLogCount_.fetch_add(1, std::memory_order_relaxed) < (limit)) crdpLog(__VA_ARGS__); \
    } while (0)
#define CRDP_LOG_RAW_LIMITED(limit, ...)                                                              \
    do {                                                                                              \
        static std::atomic<uint32_t> crdpLogCount_{0};                                                \
        if (crdpLogCount_.fetch_add(1, std::memory_order_relaxed) < (limit)) crdpLogRaw(__VA_ARGS__); \
    } while (0)

void crdpHexDump(const void* data, size_t cb);

// Lets through at most `burst` events in each period of `periodMs`; the events held back
// are counted and reported with the next one let through. Any thread.
class CRDPLogRate {
public:
    CRDPLogRate(uint32_t burst, uint64_t periodMs) : m_burst(burst), m_periodMs(periodMs) {}
    // True when the event at `nowMs` may be logged; *suppressed is then the number held
    // back since the last one let through.
    bool Allow(uint64_t nowMs, uint32_t* suppressed);

private:
    uint32_t m_burst;
    uint64_t m_periodMs;
    std::mutex m_lock;
    uint64_t m_periodStart = 0;
    uint32_t m_used = 0;
    uint32_t m_suppressed = 0;
    bool m_started = false;
};
