// Fuzzes the reading of a client's PDUs on the "rdpsnd" channel: each record is one
// reassembled message, read from a buffer of exactly its length.
#include "audio.h"
#include "fuzz_records.h"

#include <algorithm>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (auto& r : fuzzRecords(data, size)) {
        std::unique_ptr<uint8_t[]> pdu(new uint8_t[r.data.size()]);
        std::copy(r.data.begin(), r.data.end(), pdu.get());
        AudioClientPdu out{};
        audioParseClientPdu(pdu.get(), uint32_t(r.data.size()), &out);
    }
    return 0;
}
