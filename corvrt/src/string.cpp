// Texts: bounded copies, case-insensitive compares, formatting, number parsing,
// UTF-8/UTF-16 conversion (surrogate pairs checked both ways), paths, environment.
#include "corvrt/string.h"

#include "corvrt/mem.h"
#include "corvrt/status.h"
#include "format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

// The result is terminated even when it is cut: "abcd" into 4 bytes leaves "abc" and returns
// CRT_E_BUFFER_OVERFLOW. src must not be null.
int CrtStrCopy(char* dst, size_t cbDst, const char* src) {
    if (!dst || cbDst == 0) return CRT_E_BUFFER_OVERFLOW;
    size_t n = strlen(src);
    if (n < cbDst) {
        memcpy(dst, src, n + 1);
        return CRT_OK;
    }
    memcpy(dst, src, cbDst - 1);
    dst[cbDst - 1] = '\0';
    return CRT_E_BUFFER_OVERFLOW;
}

// Null sorts before any text, the empty one included, and equals only null.
int CrtStrCmp(const char* a, const char* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return strcmp(a, b);
}

int CrtStrICmp(const char* a, const char* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return strcasecmp(a, b);
}

// Returns the number of characters stored, unlike snprintf, which returns the full length:
// "abcdefgh" into 6 bytes gives 5. With cb 0 the buffer is not touched and may be null.
size_t CrtStrPrintfV(char* buf, size_t cb, const char* fmt, va_list va) {
    std::string out;
    corvrt::append_format(out, fmt, va);
    if (cb == 0) return 0;
    size_t n = out.size() < cb ? out.size() : cb - 1;
    memcpy(buf, out.data(), n);
    buf[n] = '\0';
    return n;
}

size_t CrtStrPrintf(char* buf, size_t cb, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    size_t n = CrtStrPrintfV(buf, cb, fmt, va);
    va_end(va);
    return n;
}

// The caller frees the result with CrtStrFree; it is null when memory runs out.
char* CrtStrAPrintf(const char* fmt, ...) {
    std::string out;
    va_list va;
    va_start(va, fmt);
    corvrt::append_format(out, fmt, va);
    va_end(va);
    return static_cast<char*>(CrtMemDupTag(out.c_str(), out.size() + 1, CRT_MEM_TAG));
}

char* CrtStrDup(const char* s) { return s ? static_cast<char*>(CrtMemDupTag(s, strlen(s) + 1, CRT_MEM_TAG)) : nullptr; }

void CrtStrFree(char* s) { CrtMemFree(s); }

namespace {

// Shared by the number parsers. It returns the magnitude and the sign separately, so each caller
// can apply its own range. Base 0 picks the base from the prefix: "0x10" is 16, "010" is 8, and a
// lone "0" stays decimal.
int parse_digits(const char* s, unsigned base, bool allowMinus, bool* negative, unsigned long long* value) {
    if (!s) return CRT_E_INVALID_PARAMETER;
    const char* p = s;
    while (*p == ' ' || *p == '\t') p++;
    *negative = false;
    if (*p == '+' || (allowMinus && *p == '-')) *negative = *p++ == '-';
    if (base == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (p[0] == '0' && p[1]) {
            base = 8;
            p++;
        } else {
            base = 10;
        }
    } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    // strtoull would itself skip a blank or accept a sign here, so "+-5" would come through as a
    // huge wrapped number. An unwanted minus, as in "-1" for an unsigned target, also ends up
    // here.
    if (!*p || *p == '-' || *p == '+' || *p == ' ') return CRT_E_NO_DIGITS;
    char* end = nullptr;
    errno = 0;
    *value = strtoull(p, &end, int(base));
    // Nothing was consumed, for example "08", where the digit after the octal prefix is not an
    // octal one.
    if (end == p) return CRT_E_NO_DIGITS;
    if (errno == ERANGE) return CRT_E_OUT_OF_RANGE;
    while (*end == ' ' || *end == '\t') end++;
    // Blanks may follow the number, but other text may not: "12a" gives CRT_E_TRAILING_CHARS.
    return *end ? CRT_E_TRAILING_CHARS : CRT_OK;
}

}  // namespace

int CrtStrToUInt32Full(const char* s, unsigned base, uint32_t* out) {
    bool negative;
    unsigned long long v;
    int rc = parse_digits(s, base, false, &negative, &v);
    if (rc < 0) return rc;
    if (v > UINT32_MAX) return CRT_E_OUT_OF_RANGE;
    *out = uint32_t(v);
    return CRT_OK;
}

int CrtStrToInt64Full(const char* s, unsigned base, int64_t* out) {
    bool negative;
    unsigned long long v;
    int rc = parse_digits(s, base, true, &negative, &v);
    if (rc < 0) return rc;
    // The negative side reaches one further. For "-9223372036854775808" v is 0x8000000000000000,
    // and the unsigned 0 - v keeps that bit pattern, which is INT64_MIN.
    if (negative ? v > 0x8000000000000000ull : v > uint64_t(INT64_MAX)) return CRT_E_OUT_OF_RANGE;
    *out = negative ? int64_t(0 - v) : int64_t(v);
    return CRT_OK;
}

size_t CrtUtf16Len(const uint16_t* s) {
    size_t n = 0;
    while (s && s[n]) n++;
    return n;
}

// Both conversions measure first and then write straight into the result, so that no
// temporary copy of the text (which may be a password) is left behind in freed memory.
namespace {

// The code point at s[*i] (advancing *i past it), or -1 for a lone surrogate.
int64_t next_utf16(const uint16_t* s, size_t cwc, size_t* i) {
    uint32_t cp = s[(*i)++];
    if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;
    if (cp < 0xD800 || cp > 0xDBFF) return cp;
    // A high surrogate needs a low one right after it, within the length. D834 DD1E yields 0x10000
    // + (0x34 << 10) + 0x11E = 0x1D11E.
    if (*i >= cwc || s[*i] < 0xDC00 || s[*i] > 0xDFFF) return -1;
    return 0x10000 + ((cp - 0xD800) << 10) + (s[(*i)++] - 0xDC00);
}

size_t utf8_width(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

char* put_utf8(char* o, uint32_t cp) {
    size_t n = utf8_width(cp);
    static const uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Fills the trailing bytes from the last one back, six bits each. For U+00FC that writes BC at
    // o[1], and the lead byte then becomes C0 | 3 = C3.
    for (size_t k = n; k > 1; k--) o[k - 1] = char(0x80 | ((cp >> (6 * (n - k))) & 0x3F));
    o[0] = char(n == 1 ? cp : kLead[n] | (cp >> (6 * (n - 1))));
    return o + n;
}

// The code point at b[*i] (advancing *i past it), or -1 for an invalid sequence.
int64_t next_utf8(const uint8_t* b, size_t cch, size_t* i) {
    uint32_t cp;
    size_t more;
    if (b[*i] < 0x80) {
        cp = b[*i];
        more = 0;
    } else if ((b[*i] & 0xE0) == 0xC0) {
        cp = b[*i] & 0x1F;
        more = 1;
    } else if ((b[*i] & 0xF0) == 0xE0) {
        cp = b[*i] & 0x0F;
        more = 2;
    } else if ((b[*i] & 0xF8) == 0xF0) {
        cp = b[*i] & 0x07;
        more = 3;
    } else
        return -1;
    // The sequence would run past the end of the input; checking first keeps the loop inside the
    // buffer.
    if (more > cch - *i - 1) return -1;
    for (size_t k = 1; k <= more; k++) {
        if ((b[*i + k] & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b[*i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Each length has a smallest code point, which refuses overlong forms: C0 AF decodes to 0x2F,
    // below the 0x80 needed for two bytes. Surrogates and values above 0x10FFFF are refused too.
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *i += more + 1;
    return cp;
}

}  // namespace

// Stops at cwc units or at the first zero, whichever comes first. On failure *out is left as it
// was; on success the caller frees it, and cchOut excludes the terminator.
int CrtUtf16ToUtf8Ex(const uint16_t* s, size_t cwc, char** out, size_t* cchOut) {
    size_t n = 0;
    for (size_t i = 0; i < cwc && s[i];) {
        int64_t cp = next_utf16(s, cwc, &i);
        if (cp < 0) return CRT_E_INVALID_UTF16;
        n += utf8_width(uint32_t(cp));
    }
    char* r = static_cast<char*>(CrtMemAllocTag(n + 1, CRT_MEM_TAG));
    if (!r) return CRT_E_NO_MEMORY;
    char* o = r;
    // The first pass has checked the text, so no -1 can turn up here. Both passes must stop at the
    // same place, or the result would outgrow the n + 1 bytes.
    for (size_t i = 0; i < cwc && s[i];) o = put_utf8(o, uint32_t(next_utf16(s, cwc, &i)));
    *o = 0;
    *out = r;
    if (cchOut) *cchOut = n;
    return CRT_OK;
}

int CrtStrToUtf16Ex(const char* s, size_t cch, uint16_t** out, size_t* cwcOut) {
    auto* b = reinterpret_cast<const uint8_t*>(s);
    size_t n = 0;
    for (size_t i = 0; i < cch && b[i];) {
        int64_t cp = next_utf8(b, cch, &i);
        if (cp < 0) return CRT_E_INVALID_UTF8;
        // Code points from 0x10000 up take two units, a surrogate pair.
        n += cp >= 0x10000 ? 2 : 1;
    }
    auto* r = static_cast<uint16_t*>(CrtMemAllocTag((n + 1) * 2, CRT_MEM_TAG));
    if (!r) return CRT_E_NO_MEMORY;
    uint16_t* o = r;
    for (size_t i = 0; i < cch && b[i];) {
        auto cp = uint32_t(next_utf8(b, cch, &i));
        if (cp >= 0x10000) {
            // U+1D11E becomes 0xD11E; its upper ten bits 0x34 give D834 and its lower ten 0x11E
            // give DD1E.
            cp -= 0x10000;
            *o++ = uint16_t(0xD800 + (cp >> 10));
            *o++ = uint16_t(0xDC00 + (cp & 0x3FF));
        } else {
            *o++ = uint16_t(cp);
        }
    }
    *o = 0;
    *out = r;
    if (cwcOut) *cwcOut = n;
    return CRT_OK;
}

void CrtUtf16Free(uint16_t* s) { CrtMemFree(s); }

int CrtPathJoinA(char** out, const char* base, const char* tail) {
    if (!out || !base || !tail) return CRT_E_INVALID_PARAMETER;
    size_t nb = strlen(base);
    while (nb > 1 && base[nb - 1] == '/') nb--;
    while (*tail == '/') tail++;
    // Trimming leaves a base of "/" alone, so no second slash is added there. An empty base gets
    // none either, so the result is the tail without its leading slashes.
    bool slash = nb > 0 && base[nb - 1] != '/';
    *out = CrtStrAPrintf("%.*s%s%s", int(nb), base, slash ? "/" : "", tail);
    return *out ? CRT_OK : CRT_E_NO_MEMORY;
}

// A variable that is set but empty still counts as existing.
bool CrtEnvExist(const char* name) { return name && getenv(name) != nullptr; }

uint32_t CrtSystemGetPageSize() { return uint32_t(sysconf(_SC_PAGESIZE)); }
