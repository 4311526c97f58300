// What a client's output stream sends, for the tests of display output: every run of
// update blocks handed over for sending, and the fast-path updates inside them.
#pragma once
#include "stream.h"
#include "utils.h"
#include "wire.h"

#include <cstdint>
#include <utility>
#include <vector>

struct StreamCapture : CRDPShareSender {
    bool fastPath = true;
    std::vector<std::vector<uint8_t>> runs;
    bool FastPathOutput() const override { return fastPath; }
    int SendShareData(bool, CRDPOutputCtx* ctx) override {
        uint32_t n = ctx->Length();
        uint8_t* front = ctx->Reserve(0);
        runs.emplace_back(front, front + n);
        return 0;
    }
    // The fast-path updates sent: (update code, body behind the size field).
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Updates() const {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        for (const auto& run : runs)
            for (size_t i = 0; i + 3 <= run.size();) {
                uint16_t size = crdpGetU16(&run[i + 1]);
                out.emplace_back(run[i],
                                 std::vector<uint8_t>(run.begin() + long(i) + 3, run.begin() + long(i) + 3 + size));
                i += 3 + size;
            }
        return out;
    }
};
