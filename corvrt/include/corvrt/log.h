// The release logger of libCorvRT. Messages belong to a log group (a number) and carry
// flags that say their level (for example 0x10 ordinary, 0x100 detailed, 0x200
// statistics). Which flags are on per group comes from the environment variable
// CORVRT_LOG, read once: "off", or comma-separated items GROUP=FLAGS where GROUP is a
// decimal group or "*" and FLAGS a number (0x.. for hex). Without it every group logs
// flags 0x10. Records go to standard error, one line each with a time stamp; the text
// of one record may come in several calls: a call whose text ends in a blank is kept
// as the start of the next record. Formats take the Crt printf extensions (string.h).
// Thread-safe; records of different threads never interleave within a line.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct CrtLogger;
using PCRTLOGGER = CrtLogger*;

// flagsAndGroup = group << 16 | flags. Null when none of the flags is on for the group.
PCRTLOGGER CrtLogRelGetDefaultInstanceEx(uint32_t flagsAndGroup);
void CrtLogLoggerEx(PCRTLOGGER logger, uint32_t flags, uint32_t group, const char* fmt, ...);
void CrtLogLoggerExV(PCRTLOGGER logger, uint32_t flags, uint32_t group, const char* fmt, va_list va);

// Replaces the destination of finished records (null restores standard error). For
// tests and for hosts that collect the log themselves.
using PFNCRTLOGWRITER = void (*)(void* ctx, const char* line, size_t len);
void CrtLogSetWriter(PFNCRTLOGWRITER writer, void* ctx);
// Overrides the CORVRT_LOG settings with the same syntax (null: back to the variable).
void CrtLogSetGroupFlags(const char* spec);

// A broken internal rule: logged as an assertion record; ends the process only when
// CORVRT_ASSERT_PANIC is set in the environment.
void CrtAssertMsg(const char* expr, const char* file, unsigned line, const char* func, const char* fmt, ...);
#define CrtAssertFailed(...) CrtAssertMsg("", __FILE__, __LINE__, __func__, __VA_ARGS__)
