// The release logger: per-group flag settings from CORVRT_LOG, per-thread record
// assembly (a text ending in a blank waits for the rest of its record), and one lock
// around the writer so that records never interleave.
#include "corvrt/log.h"

#include "corvrt/time.h"
#include "format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

// The logger holds no state. A non-null pointer to it only means that the group and flags asked
// for are enabled.
struct CrtLogger {};

namespace {

struct Settings {
    uint32_t defaultFlags = 0x10;
    std::map<uint32_t, uint32_t> groups;
};

// Guards the settings, g_loaded and the writer with its context. t_pending needs no lock because
// each thread has its own.
std::mutex g_mutex;
Settings g_settings;
bool g_loaded = false;
PFNCRTLOGWRITER g_writer = nullptr;
void* g_writerCtx = nullptr;
CrtLogger g_logger;
const uint64_t g_start = CrtTimeNanoTS();
thread_local std::string t_pending;

// Reads comma-separated group=flags items: "428=0x110,*=0" gives group 428 the flags 0x110 and
// turns the default off. Groups are decimal, while flags may be decimal, octal or hex. Items
// without '=' are skipped, a repeated group keeps its last value, and a null spec keeps the
// default 0x10.
Settings parse(const char* spec) {
    Settings s;
    if (!spec) return s;
    if (strcmp(spec, "off") == 0) {
        s.defaultFlags = 0;
        return s;
    }
    std::string text(spec);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            uint32_t flags = uint32_t(strtoul(item.c_str() + eq + 1, nullptr, 0));
            std::string group = item.substr(0, eq);
            if (group == "*")
                s.defaultFlags = flags;
            else
                s.groups[uint32_t(strtoul(group.c_str(), nullptr, 10))] = flags;
        }
        at = end + 1;
    }
    return s;
}

// Callers hold g_mutex.
const Settings& settings() {
    if (!g_loaded) {
        g_settings = parse(getenv("CORVRT_LOG"));
        g_loaded = true;
    }
    return g_settings;
}

uint32_t flags_of(uint32_t group) {
    std::lock_guard lock(g_mutex);
    const Settings& s = settings();
    auto it = s.groups.find(group);
    return it == s.groups.end() ? s.defaultFlags : it->second;
}

// Call this without g_mutex held, since it takes the lock itself. The stamp is the time since
// g_start, so 3723004 ms prints as 01:02:03.004. The writer runs under the lock and must not call
// back into the logger, which would deadlock.
void emit(std::string record) {
    while (!record.empty() && record.back() == '\n') record.pop_back();
    uint64_t ms = (CrtTimeNanoTS() - g_start) / 1000000;
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%02llu:%02llu:%02llu.%03llu ", (unsigned long long)(ms / 3600000),
             (unsigned long long)(ms / 60000 % 60), (unsigned long long)(ms / 1000 % 60),
             (unsigned long long)(ms % 1000));
    std::string line = stamp + record + "\n";
    std::lock_guard lock(g_mutex);
    if (g_writer) {
        g_writer(g_writerCtx, line.data(), line.size());
        return;
    }
    size_t done = 0;
    // write may accept only part of the line, so the rest is offered again; on an error the
    // remainder is dropped.
    while (done < line.size()) {
        ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

void append_and_maybe_emit(const char* fmt, va_list va) {
    corvrt::append_format(t_pending, fmt, va);
    if (t_pending.empty() || t_pending.back() == ' ') return;
    std::string record;
    // Emptying t_pending before the output makes this thread's next text start a new record.
    record.swap(t_pending);
    emit(std::move(record));
}

}  // namespace

// The upper 16 bits are the group and the lower 16 the flags; one shared flag bit is enough. With
// group 428 set to 0x110, asking for 0x10 yields the logger and 0x200 yields null.
PCRTLOGGER CrtLogRelGetDefaultInstanceEx(uint32_t flagsAndGroup) {
    uint32_t group = flagsAndGroup >> 16;
    uint32_t flags = flagsAndGroup & 0xffff;
    return (flags_of(group) & flags) ? &g_logger : nullptr;
}

void CrtLogLoggerExV(PCRTLOGGER logger, uint32_t flags, uint32_t group, const char* fmt, va_list va) {
    // A non-null logger counts as already checked, so only a null one is tested against the
    // settings here.
    if (!logger && !CrtLogRelGetDefaultInstanceEx(group << 16 | flags)) return;
    append_and_maybe_emit(fmt, va);
}

void CrtLogLoggerEx(PCRTLOGGER logger, uint32_t flags, uint32_t group, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    CrtLogLoggerExV(logger, flags, group, fmt, va);
    va_end(va);
}

void CrtLogSetWriter(PFNCRTLOGWRITER writer, void* ctx) {
    std::lock_guard lock(g_mutex);
    g_writer = writer;
    g_writerCtx = ctx;
}

void CrtLogSetGroupFlags(const char* spec) {
    std::lock_guard lock(g_mutex);
    g_settings = parse(spec ? spec : getenv("CORVRT_LOG"));
    // Marks the settings as loaded, or the first lookup would replace them with those from the
    // environment.
    g_loaded = true;
}

void CrtAssertMsg(const char* expr, const char* file, unsigned line, const char* func, const char* fmt, ...) {
    // The record is built apart from t_pending, so a half-assembled log record of this thread
    // stays intact. Group flags are not consulted.
    std::string record = "!!Assertion failed";
    if (expr && *expr) record += std::string(": ") + expr;
    char where[512];
    snprintf(where, sizeof where, " at %s:%u %s: ", file, line, func);
    record += where;
    va_list va;
    va_start(va, fmt);
    corvrt::append_format(record, fmt, va);
    va_end(va);
    emit(std::move(record));
    if (getenv("CORVRT_ASSERT_PANIC")) abort();
}
