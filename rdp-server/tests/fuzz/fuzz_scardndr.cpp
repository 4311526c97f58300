// Fuzzes the smart-card marshalling. The first byte picks one of the sixteen
// IoControlCodes (low four bits) and the direction (bit 4): either the rest is a
// client's output buffer for that call's reply decoder, or it fills the call's host
// record, whose references are pointed at valid memory (names at a terminated copy
// of the input, data at a zeroed block as large as any length the encoder accepts).
#include "scard_calls.h"
#include "scardndr.h"

#include <corvrt/log.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kIoctls[] = {
    SCARD_IOCTL_ESTABLISHCONTEXT, SCARD_IOCTL_LISTREADERSW,   SCARD_IOCTL_RELEASECONTEXT, SCARD_IOCTL_GETSTATUSCHANGEW,
    SCARD_IOCTL_CANCEL,           SCARD_IOCTL_CONNECTW,       SCARD_IOCTL_RECONNECT,      SCARD_IOCTL_DISCONNECT,
    SCARD_IOCTL_BEGINTRANSACTION, SCARD_IOCTL_ENDTRANSACTION, SCARD_IOCTL_STATE,          SCARD_IOCTL_STATUSW,
    SCARD_IOCTL_TRANSMIT,         SCARD_IOCTL_CONTROL,        SCARD_IOCTL_GETATTRIB,      SCARD_IOCTL_SETATTRIB,
};

void Encode(uint32_t ioctl, const uint8_t* p, size_t size) {
    std::string name(reinterpret_cast<const char*>(p), size);
    FuzzScardRecord record;
    fuzzScardRecord(scardFunctionOf(ioctl), p, size, name.c_str(), &record);
    std::vector<uint8_t> out;
    if (scardMarshal(ioctl, record.bytes, sizeof record.bytes, &out) == 0 &&
        (out.size() < 16 || (out.size() - 16) % 8 != 0))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    static bool quiet = (CrtLogSetGroupFlags("off"), true);
    (void)quiet;
    if (size < 1) return 0;
    uint32_t ioctl = kIoctls[input[0] & 15];
    if (input[0] & 16) {
        Encode(ioctl, input + 1, size - 1);
        return 0;
    }
    SCardReply reply;
    const SCardContext callContext{4, {1, 2, 3, 4}};
    scardDecodeReply(ioctl, input + 1, size - 1, uint32_t(size - 1), &callContext, &reply);
    return 0;
}
