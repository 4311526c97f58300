/*
 * Sends formatted text to the release logger, if one is enabled for the group and flags, and
 * limits how often repeated messages pass.
 */
#include "log.h"

#include <corvrt/corvrt.h>

#include <cstdarg>

namespace {

void log_v(uint32_t flags, const char* prefix, const char* fmt, va_list va) {
    // The group goes in the upper 16 bits and the flags in the lower.
    PCRTLOGGER logger = CrtLogRelGetDefaultInstanceEx(CRDP_LOG_GROUP << 16 | flags);
    if (!logger) return;
    if (prefix) CrtLogLoggerEx(logger, flags, CRDP_LOG_GROUP, "%s", prefix);
    CrtLogLoggerExV(logger, flags, CRDP_LOG_GROUP, fmt, va);
}

}  // namespace

bool crdpLogEnabled(uint32_t flags) { return CrtLogRelGetDefaultInstanceEx(CRDP_LOG_GROUP << 16 | flags) != nullptr; }

#define CRDP_LOG_BODY(flags, prefix) \
    va_list va;                      \
    va_start(va, fmt);               \
    log_v(flags, prefix, fmt, va);   \
    va_end(va)

void crdpLog(const char* fmt, ...) { CRDP_LOG_BODY(CRDP_LOG_NORMAL, "CRDP: "); }
void crdpLogRaw(const char* fmt, ...) { CRDP_LOG_BODY(CRDP_LOG_NORMAL, nullptr); }
void crdpLogDetail(const char* fmt, ...) { CRDP_LOG_BODY(CRDP_LOG_DETAIL, nullptr); }
void crdpLogStat(const char* fmt, ...) { CRDP_LOG_BODY(CRDP_LOG_STAT, nullptr); }

void crdpHexDump(const void* data, size_t cb) { crdpLog("\n%.*Rhxd\n", int(cb), data); }

// Lets m_burst messages through per period. With a burst of 2, five calls in one period give two
// passes and three refusals; the first pass of the next period reports 3 and clears the count.
// *suppressed is written only on true.
bool CRDPLogRate::Allow(uint64_t nowMs, uint32_t* suppressed) {
    std::lock_guard guard(m_lock);
    if (!m_started || nowMs - m_periodStart >= m_periodMs) {
        m_started = true;
        m_periodStart = nowMs;
        m_used = 0;
    }
    if (m_used >= m_burst) {
        m_suppressed++;
        return false;
    }
    m_used++;
    *suppressed = m_suppressed;
    m_suppressed = 0;
    return true;
}
