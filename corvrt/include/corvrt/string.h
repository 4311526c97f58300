// Texts of libCorvRT: bounded copies and comparisons, formatting with the Crt printf
// extensions, number parsing, UTF-8/UTF-16 conversion, paths and the environment.
// Format extensions beside standard printf: %Rrc (int status with its name), %Rhxd
// (hex dump; the precision, e.g. %.*Rhxd, gives the byte count), %RX64/%Rx64 (u64 in
// hex), %RU8/16/32/64 and %RI8/16/32/64 (sized unsigned/signed decimals; the 8- and
// 16-bit ones take an int argument as printf promotes them).
// Stateless; safe from any thread. Texts returned by *A calls are freed with CrtStrFree.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// CRT_E_BUFFER_OVERFLOW (and a truncated, terminated copy) when src does not fit.
int CrtStrCopy(char* dst, size_t cbDst, const char* src);
// Null sorts before everything.
int CrtStrCmp(const char* a, const char* b);
int CrtStrICmp(const char* a, const char* b);
// Returns the length written (without the NUL), always NUL-terminated when cb > 0.
size_t CrtStrPrintf(char* buf, size_t cb, const char* fmt, ...);
size_t CrtStrPrintfV(char* buf, size_t cb, const char* fmt, va_list va);
// Formats into a new runtime text; null on failure.
char* CrtStrAPrintf(const char* fmt, ...);
char* CrtStrDup(const char* s);
void CrtStrFree(char* s);

// The whole text must be the number (CRT_E_TRAILING_CHARS, CRT_E_NO_DIGITS,
// CRT_E_OUT_OF_RANGE otherwise). base 0 accepts 0x and 0 prefixes.
int CrtStrToUInt32Full(const char* s, unsigned base, uint32_t* out);
int CrtStrToInt64Full(const char* s, unsigned base, int64_t* out);

// UTF-16 (native order) units before the first 0.
size_t CrtUtf16Len(const uint16_t* s);
// Converts cwc units (or up to the first 0) into a new UTF-8 text.
int CrtUtf16ToUtf8Ex(const uint16_t* s, size_t cwc, char** out, size_t* cchOut);
// Converts UTF-8 into a new 0-terminated UTF-16 text; *cwcOut excludes the 0.
int CrtStrToUtf16Ex(const char* s, size_t cch, uint16_t** out, size_t* cwcOut);
void CrtUtf16Free(uint16_t* s);

// Joins two path parts with one slash into a new text.
int CrtPathJoinA(char** out, const char* base, const char* tail);
bool CrtEnvExist(const char* name);
uint32_t CrtSystemGetPageSize();
