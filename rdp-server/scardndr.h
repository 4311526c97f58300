// Smart-card call marshalling: turns each host smart-card function into the input
// buffer of one device I/O control request (NDR type serialisation version 1,
// little-endian) and turns the client's output buffer back into the result record the
// host receives. Pure functions over caller-owned records: no state, no locks, any
// thread. Every peer length is checked against the bytes present before it is used,
// and every host length is bounded before anything is encoded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Host function codes.
enum : uint32_t {
    SCARD_FN_ESTABLISHCONTEXT = 1,
    SCARD_FN_LISTREADERS = 2,
    SCARD_FN_RELEASECONTEXT = 3,
    SCARD_FN_GETSTATUSCHANGE = 4,
    SCARD_FN_CANCEL = 5,
    SCARD_FN_CONNECT = 6,
    SCARD_FN_RECONNECT = 7,
    SCARD_FN_DISCONNECT = 8,
    SCARD_FN_BEGINTRANSACTION = 9,
    SCARD_FN_ENDTRANSACTION = 10,
    SCARD_FN_STATE = 11,
    SCARD_FN_STATUS = 12,
    SCARD_FN_TRANSMIT = 13,
    SCARD_FN_CONTROL = 14,
    SCARD_FN_GETATTRIB = 15,
    SCARD_FN_SETATTRIB = 16,
};

// The device I/O control codes the server sends (wide forms only).
enum : uint32_t {
    SCARD_IOCTL_ESTABLISHCONTEXT = 0x00090014,
    SCARD_IOCTL_RELEASECONTEXT = 0x00090018,
    SCARD_IOCTL_LISTREADERSW = 0x0009002C,
    SCARD_IOCTL_GETSTATUSCHANGEW = 0x000900A4,
    SCARD_IOCTL_CANCEL = 0x000900A8,
    SCARD_IOCTL_CONNECTW = 0x000900B0,
    SCARD_IOCTL_RECONNECT = 0x000900B4,
    SCARD_IOCTL_DISCONNECT = 0x000900B8,
    SCARD_IOCTL_BEGINTRANSACTION = 0x000900BC,
    SCARD_IOCTL_ENDTRANSACTION = 0x000900C0,
    SCARD_IOCTL_STATE = 0x000900C4,
    SCARD_IOCTL_STATUSW = 0x000900CC,
    SCARD_IOCTL_TRANSMIT = 0x000900D0,
    SCARD_IOCTL_CONTROL = 0x000900D4,
    SCARD_IOCTL_GETATTRIB = 0x000900D8,
    SCARD_IOCTL_SETATTRIB = 0x000900DC,
};

constexpr uint32_t SCARD_SCOPE_SYSTEM = 2;
constexpr uint32_t SCARD_AUTOALLOCATE = 0xFFFFFFFF;
constexpr uint32_t kScardMaxReaders = 10;
constexpr uint32_t kScardMaxAtr = 36;
constexpr uint32_t kScardMaxPciExtra = 1024;
// Largest send, input or attribute block the server encodes, and largest output it asks for.
constexpr uint32_t kScardMaxData = 0x20000;

// The two recurring shapes of the host's records.
struct SCardContext {
    uint32_t cb;  // at most 16
    uint8_t bytes[16];
};
struct SCardHandle {
    SCardContext context;
    uint32_t cb;  // at most 16
    uint8_t bytes[16];
};

// Call records: the host's parameter record of each function, with the context
// already replaced by the device's call (or status) context. Names are UTF-8; data
// references may be null.
struct SCardEstablishContextCall {
    uint32_t dwScope;
};
struct SCardReaderStateCall {
    const char* reader;
    uint32_t dwCurrentState;
};
struct SCardGetStatusChangeCall {
    SCardContext context;
    uint32_t dwTimeOut;
    uint32_t cReaders;  // at most 10
    SCardReaderStateCall readers[kScardMaxReaders];
};
struct SCardConnectCall {
    SCardContext context;
    const char* reader;
    uint32_t dwShareMode;
    uint32_t dwPreferredProtocols;
};
struct SCardReconnectCall {
    SCardHandle handle;
    uint32_t dwShareMode;
    uint32_t dwPreferredProtocols;
    uint32_t dwInitialization;
};
struct SCardDispositionCall {
    SCardHandle handle;
    uint32_t dwDisposition;
};
struct SCardTransmitCall {
    SCardHandle handle;
    uint32_t pciProtocol;
    uint32_t pciLength;  // 8 plus the extra bytes: 8 to 1032
    uint8_t pciExtra[kScardMaxPciExtra];
    uint32_t cbSend;
    const uint8_t* send;
    uint32_t cbRecv;
};
struct SCardControlCall {
    SCardHandle handle;
    uint32_t dwControlCode;
    uint32_t cbIn;
    const uint8_t* in;
    uint32_t cbOut;
};
struct SCardGetAttribCall {
    SCardHandle handle;
    uint32_t dwAttrId;
    uint32_t cbAttr;
};
struct SCardSetAttribCall {
    SCardHandle handle;
    uint32_t dwAttrId;
    uint32_t cbAttr;
    const uint8_t* attr;
};

// Result records as the host reads them. When ReturnCode is not 0 only it is set.
struct SCardEstablishContextResult {
    int32_t ReturnCode;
    SCardContext context;
};
struct SCardListReadersResult {
    int32_t ReturnCode;
    uint32_t namesPresent;
    const char* names[kScardMaxReaders];  // only the first is used: a UTF-8 multi-string
};
struct SCardReturnResult {
    int32_t ReturnCode;
};
struct SCardReaderStateResult {
    uint32_t dwCurrentState;
    uint32_t dwEventState;
    uint32_t cbAtr;
    uint8_t atr[kScardMaxAtr];
};
struct SCardGetStatusChangeResult {
    int32_t ReturnCode;
    uint32_t cReaders;
    SCardReaderStateResult readers[kScardMaxReaders];
};
struct SCardConnectResult {
    int32_t ReturnCode;
    SCardHandle handle;
    uint32_t dwActiveProtocol;
};
struct SCardReconnectResult {
    int32_t ReturnCode;
    uint32_t dwActiveProtocol;
};
struct SCardStateResult {
    int32_t ReturnCode;
    uint32_t dwState;
    uint32_t dwProtocol;
    uint32_t cbAtr;
    uint8_t atr[kScardMaxAtr];
};
struct SCardStatusResult {
    int32_t ReturnCode;
    const char* readerNames;
    uint32_t dwState;
    uint32_t dwProtocol;
    uint32_t cbAtr;
    uint8_t atr[32];
    uint32_t reserved;
};
struct SCardTransmitResult {
    int32_t ReturnCode;
    uint32_t pciProtocol;
    uint32_t pciLength;
    uint8_t pciExtra[kScardMaxPciExtra];
    uint32_t cbRecv;
    const uint8_t* recv;
};
struct SCardDataResult {
    int32_t ReturnCode;
    uint32_t cb;
    const uint8_t* data;
};

// A decoded reply: the result record and the memory its references point to, which
// lives as long as this object.
struct SCardReply {
    alignas(8) uint8_t record[sizeof(SCardTransmitResult)] = {};
    uint32_t cbRecord = 0;
    std::vector<std::vector<uint8_t>> owned;

    template <typename T>
    const T& As() const {
        return *reinterpret_cast<const T*>(record);
    }
};

// The host function code that uses an IoControlCode; 0 for one outside the table.
uint32_t scardFunctionOf(uint32_t ioctl);

// Encodes the call record of an IoControlCode into a new serialisation buffer (headers,
// body padded to 8). -37 for an IoControlCode outside the table, -2 for a record that is
// too small or carries an out-of-range length or a name that is not UTF-8, -8 without
// memory.
int scardMarshal(uint32_t ioctl, const void* call, size_t cbCall, std::vector<uint8_t>* out);

// Checks the serialisation headers of a client's output buffer (available bytes
// present, OutputBufferLength declared by the client) and decodes the return structure
// of the IoControlCode into *reply. For a Connect reply whose context length is 0,
// callContext (when given) fills the record's context. 0, -2 or -42; -37 for an
// IoControlCode outside the table.
int scardDecodeReply(uint32_t ioctl, const uint8_t* data, size_t available, uint32_t declared,
                     const SCardContext* callContext, SCardReply* reply);

// UTF-8 into UTF-16 with a terminating zero. -2 for text that is not UTF-8, -8 without memory.
int scardUtf8ToUtf16(const char* text, std::vector<uint16_t>* out);
// A little-endian UTF-16 multi-string of cb bytes (a trailing odd byte is ignored) into
// a UTF-8 multi-string: each string NUL-terminated, then one more NUL. -2 when the input
// is null, not terminated by an empty string inside cb, or not UTF-16; -8 without memory.
int scardUtf16ToUtf8(const uint8_t* data, size_t cb, std::vector<uint8_t>* out);
