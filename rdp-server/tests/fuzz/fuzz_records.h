// Fuzz inputs of the plug-in's protocol targets: a run of records, each a selector
// byte, a 16-bit little-endian length and that many bytes. The targets wrap each
// record into the packet its layer expects, so that the fuzzer spends its time on the
// parser under test rather than on the framing below it.
#pragma once
#include <corvrt/log.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct FuzzRecord {
    uint8_t selector;
    std::vector<uint8_t> data;
};

// The records of an input (at most max); the plug-in's log is silenced on first use.
inline std::vector<FuzzRecord> fuzzRecords(const uint8_t* p, size_t size, size_t max = 64) {
    static bool quiet = (CrtLogSetGroupFlags("off"), true);
    (void)quiet;
    std::vector<FuzzRecord> out;
    while (size >= 3 && out.size() < max) {
        size_t n = size_t(p[1] | p[2] << 8);
        if (n > size - 3) n = size - 3;
        out.push_back({p[0], std::vector<uint8_t>(p + 3, p + 3 + n)});
        p += 3 + n;
        size -= 3 + n;
    }
    return out;
}
