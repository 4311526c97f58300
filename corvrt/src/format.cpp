/*
 * Expands a printf-style format into a std::string that it only appends to. append_format walks
 * the text, parses each conversion into a Spec and passes it on with a pointer to the argument
 * list, so that the list advances across the helpers. These rebuild a small format for the one
 * value and let append_printf print it. Each conversion must therefore take exactly the argument
 * type the caller passed, or all later arguments are read wrongly.
 */
#include "format.h"

#include "corvrt/status.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace corvrt {
namespace {

// A width or precision of -1 means that none was given; a precision of 0 is a real value.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    std::string length;
    char conv = 0;
};

void append_printf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_printf(std::string& out, const char* fmt, ...) {
    char small[256];
    va_list va;
    va_start(va, fmt);
    int n = vsnprintf(small, sizeof small, fmt, va);
    va_end(va);
    if (n < 0) return;
    // n excludes the terminator, so up to 255 characters fit the small buffer. Longer text is
    // formatted a second time straight into the string, with one extra byte for the terminator
    // that the last resize cuts off.
    if (size_t(n) < sizeof small) {
        out.append(small, size_t(n));
        return;
    }
    size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    // The first vsnprintf used up the list, so it has to be started afresh.
    va_start(va, fmt);
    vsnprintf(out.data() + at, size_t(n) + 1, fmt, va);
    va_end(va);
    out.resize(at + size_t(n));
}

// A negative precision, which can come from a '*' argument, is dropped here; printf also treats it
// as not given.
std::string spec_prefix(const Spec& s) {
    std::string f = "%" + s.flags;
    if (s.width >= 0) f += std::to_string(s.width);
    if (s.precision >= 0) f += "." + std::to_string(s.precision);
    return f;
}

// Standard conversions: the argument is taken with the type the length asks for.
#define CRT_FMT_ARG(type) append_printf(out, f.c_str(), va_arg(*va, type))
// The h and hh lengths fall to the int branches because such arguments are promoted to int; the
// length kept in f makes vsnprintf narrow the value.
void append_standard(std::string& out, const Spec& s, va_list* va) {
    std::string f = spec_prefix(s) + s.length + s.conv;
    const std::string& l = s.length;
    switch (s.conv) {
    case 'd':
    case 'i':
        if (l == "l")
            CRT_FMT_ARG(long);
        else if (l == "ll" || l == "j")
            CRT_FMT_ARG(long long);
        else if (l == "z" || l == "t")
            CRT_FMT_ARG(ssize_t);
        else
            CRT_FMT_ARG(int);
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (l == "l")
            CRT_FMT_ARG(unsigned long);
        else if (l == "ll" || l == "j")
            CRT_FMT_ARG(unsigned long long);
        else if (l == "z" || l == "t")
            CRT_FMT_ARG(size_t);
        else
            CRT_FMT_ARG(unsigned);
        break;
    case 'c': CRT_FMT_ARG(int); break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (l == "L")
            CRT_FMT_ARG(long double);
        else
            CRT_FMT_ARG(double);
        break;
    case 's': {
        const char* str = va_arg(*va, const char*);
        append_printf(out, f.c_str(), str ? str : "<NULL>");
        break;
    }
    case 'p': CRT_FMT_ARG(void*); break;
    case 'n': (void)va_arg(*va, void*); break;  // never written: formats are not trusted
    // An unknown conversion is printed as text and takes no argument.
    default: out += f; break;
    }
}
#undef CRT_FMT_ARG

// The %R extensions; returns the number of format characters used after the 'R'.
size_t append_extension(std::string& out, const Spec& s, const char* p, va_list* va) {
    auto starts = [p](const char* word) { return strncmp(p, word, strlen(word)) == 0; };
    if (starts("rc")) {
        int rc = va_arg(*va, int);
        const char* name = CrtStatusName(rc);
        if (name)
            append_printf(out, "%d (%s)", rc, name);
        else
            append_printf(out, "%d", rc);
        return 2;
    }
    if (starts("hxd")) {
        const void* data = va_arg(*va, const void*);
        append_hex_dump(out, data, s.precision >= 0 ? size_t(s.precision) : 16);
        return 3;
    }
    if (starts("X64") || starts("x64")) {
        // Flags and width stand before the R: %016RX64 becomes %016llX.
        std::string f = spec_prefix(s) + (p[0] == 'X' ? "llX" : "llx");
        append_printf(out, f.c_str(), (unsigned long long)va_arg(*va, uint64_t));
        return 3;
    }
    if (starts("X32") || starts("x32")) {
        std::string f = spec_prefix(s) + (p[0] == 'X' ? "X" : "x");
        append_printf(out, f.c_str(), unsigned(va_arg(*va, uint32_t)));
        return 3;
    }
    if (p[0] == 'U' || p[0] == 'I') {
        bool is_signed = p[0] == 'I';
        int bits = atoi(p + 1);
        // Counts the letter and the digits: U8 is 2 characters, U16 is 3.
        size_t used = bits == 8 ? 2 : 3;
        // Every size is widened to 64 bits, so one length serves all. The narrowing casts come
        // first: an argument of 200 prints as -56 with %RI8 and as 200 with %RU8.
        std::string f = spec_prefix(s) + (is_signed ? "lld" : "llu");
        if (bits == 64)
            append_printf(out, f.c_str(),
                          is_signed ? (long long)va_arg(*va, int64_t) : (long long)va_arg(*va, uint64_t));
        else if (bits == 32)
            append_printf(out, f.c_str(),
                          is_signed ? (long long)va_arg(*va, int32_t) : (long long)va_arg(*va, uint32_t));
        else if (bits == 16)
            append_printf(out, f.c_str(),
                          is_signed ? (long long)(int16_t)va_arg(*va, int) : (long long)(uint16_t)va_arg(*va, int));
        else if (bits == 8)
            append_printf(out, f.c_str(),
                          is_signed ? (long long)(int8_t)va_arg(*va, int) : (long long)(uint8_t)va_arg(*va, int));
        else
            return 0;
        return used;
    }
    return 0;
}

}  // namespace

void append_hex_dump(std::string& out, const void* data, size_t cb) {
    if (!data) {
        out += "<NULL>";
        return;
    }
    auto* b = static_cast<const uint8_t*>(data);
    // Lines are parted by a newline, with none after the last. For 20 bytes the second line starts
    // with 0010, shows 4 bytes and pads 12 empty cells of three blanks, so that the text column
    // lines up.
    for (size_t line = 0; line < cb; line += 16) {
        if (line) out += '\n';
        append_printf(out, "%04zx: ", line);
        size_t n = cb - line < 16 ? cb - line : 16;
        for (size_t i = 0; i < 16; i++) {
            if (i < n)
                append_printf(out, "%02x%c", b[line + i], i == 7 && n > 8 ? '-' : ' ');
            else
                out += "   ";
        }
        for (size_t i = 0; i < n; i++) {
            uint8_t c = b[line + i];
            out += (c >= 0x20 && c < 0x7f) ? char(c) : '.';
        }
    }
}

void append_format(std::string& out, const char* fmt, va_list vaIn) {
    va_list va;
    // The copy leaves the caller's list untouched. It is also needed for taking an address: where
    // va_list is an array type, the parameter is really a pointer and &vaIn would have the wrong
    // type.
    va_copy(va, vaIn);
    for (const char* p = fmt; *p; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p++;
            continue;
        }
        Spec s;
        // strchr also finds the terminating NUL, so the loops over flags and lengths test *p first
        // to stay inside the text.
        p++;
        while (*p && strchr("-+ #0'", *p)) s.flags += *p++;
        if (*p == '*') {
            s.width = va_arg(va, int);
            // As in printf, a negative '*' width means left-aligned: -8 becomes the flag '-' and
            // width 8.
            if (s.width < 0) {
                s.flags += '-';
                s.width = -s.width;
            }
            p++;
        } else {
            while (*p >= '0' && *p <= '9') s.width = (s.width < 0 ? 0 : s.width * 10) + (*p++ - '0');
        }
        if (*p == '.') {
            p++;
            s.precision = 0;
            if (*p == '*') {
                s.precision = va_arg(va, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') s.precision = s.precision * 10 + (*p++ - '0');
            }
        }
        while (*p && strchr("hlLzjt", *p)) s.length += *p++;
        // A conversion cut off by the end of the text prints nothing; stopping here keeps the
        // loop's p++ from passing the terminator.
        if (!*p) break;
        if (*p == 'R') {
            size_t used = append_extension(out, s, p + 1, &va);
            // p still stands on the R, so the characters after it follow as plain text.
            if (used == 0) {
                out += "%R";
                continue;
            }
            // Moves to the extension's last character; the loop's p++ then steps past it.
            p += used;
            continue;
        }
        s.conv = *p;
        append_standard(out, s, &va);
    }
    va_end(va);
}

}  // namespace corvrt
