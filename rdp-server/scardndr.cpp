/*
 * Turns smart card calls into NDR-serialised request buffers and parses the client's replies into
 * flat result records. The kCalls table ties each ioctl to a function number, an encoder and a
 * decoder, and the three entry points that take an ioctl look it up there. scardMarshal lets
 * NdrWriter put the headers in front of the encoder's body and fills in the length at the end.
 * scardDecodeReply checks those headers, reads the return code and gives the remaining body to the
 * decoder through NdrReader. On both sides a structure's fixed fields come first and the data
 * behind its pointers follows later, so the order of the write and read calls is the wire format.
 */
#include "scardndr.h"

#include "utils.h"
#include "wire.h"

#include <corvrt/corvrt.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Common type header (version 1, little-endian, 8 bytes, filler) and the private
// header (object buffer length, filler) in front of every body.
constexpr uint8_t kNdrVersion = 1;
constexpr uint8_t kNdrLittleEndian = 0x10;
constexpr uint16_t kNdrCommonHeaderLength = 8;
constexpr uint32_t kNdrFiller = 0xCCCCCCCC;
constexpr size_t kNdrHeaders = 16;
// Referent ids count up from here in steps of 4; 0 is kept for a null pointer.
constexpr uint32_t kFirstReferent = 0x00020000;
// Longest context or card handle accepted, both when sending and in replies.
constexpr uint32_t kMaxHandle = 16;
// Size of the protocol and length fields that a PCI length includes; bytes beyond them travel
// separately as extra bytes.
constexpr uint32_t kMinPciLength = 8;
constexpr uint32_t kStatusAtr = 32;

// "SCard$AllReaders" in UTF-16 and two zero units: the group every ListReaders names.
constexpr char kAllReaders[] = "SCard$AllReaders";
// sizeof counts the 16 letters and one zero, the addition supplies the second zero, and each unit
// takes two bytes: 18 * 2 = 36.
constexpr uint32_t kAllReadersBytes = (sizeof kAllReaders + 1) * 2;

// A growing body writer: the buffer keeps what was written and zero-fills new room,
// referent ids are numbered in write order. Allocation failures surface as
// std::bad_alloc, caught once in scardMarshal.
class NdrWriter {
public:
    explicit NdrWriter(std::vector<uint8_t>* buf) : m_buf(buf) {}

    // Does not align by itself. Fields stay on 4-byte boundaries because Array and String pad
    // behind themselves; after a bare Bytes call the caller has to see to it.
    void U32(uint32_t v) {
        size_t at = Grow(4);
        crdpPutU32(m_buf->data() + at, v);
    }
    void Bytes(const void* data, size_t cb) {
        size_t at = Grow(cb);
        if (cb) memcpy(m_buf->data() + at, data, cb);
    }
    // Measures from the start of the buffer, which gives the same result as from the body, since
    // the 16 header bytes are a multiple of both 4 and 8.
    void Align(size_t to) { Grow((to - m_buf->size() % to) % to); }
    // A null pointer writes 0 and uses up no id, so ids stay consecutive over the pointers that
    // are present.
    void Pointer(bool present) {
        U32(present ? m_nextReferent : 0);
        if (present) m_nextReferent += 4;
    }
    // A conformant byte array: count, bytes, padding to 4.
    void Array(const void* data, uint32_t cb) {
        U32(cb);
        Bytes(data, cb);
        Align(4);
    }
    // A conformant varying UTF-16 string with its terminating zero.
    void String(const std::vector<uint16_t>& units) {
        auto count = uint32_t(units.size());
        U32(count);
        U32(0);
        U32(count);
        for (uint16_t u : units) {
            size_t at = Grow(2);
            crdpPutU16(m_buf->data() + at, u);
        }
        Align(4);
    }

    // The fixed part only. The pointer is marked present even for an empty context, so the
    // matching ContextBytes call has to follow once the enclosing fixed fields are written.
    void Context(const SCardContext& c) {
        U32(c.cb);
        Pointer(true);
    }
    void ContextBytes(const SCardContext& c) { Array(c.bytes, c.cb); }
    void Handle(const SCardHandle& h) {
        Context(h.context);
        U32(h.cb);
        Pointer(true);
    }
    // Context bytes before handle bytes, the order in which Handle wrote their pointers.
    void HandleBytes(const SCardHandle& h) {
        ContextBytes(h.context);
        Array(h.bytes, h.cb);
    }

private:
    // Returns an offset, not an address, because the resize may move the buffer. Room grows by at
    // least 4096 bytes at a time: a full buffer of 24 bytes that needs 4 more reserves 4120. The
    // zeros that resize adds serve as the padding for Align.
    size_t Grow(size_t cb) {
        size_t at = m_buf->size();
        if (m_buf->capacity() - at < cb) m_buf->reserve(std::max(at + cb, m_buf->capacity() + 4096));
        m_buf->resize(at + cb);
        return at;
    }

    std::vector<uint8_t>* m_buf;
    uint32_t m_nextReferent = kFirstReferent;
};

// Encoders check this before writing, since ContextBytes copies cb bytes out of the record without
// a check of its own.
bool ContextOk(const SCardContext& c) { return c.cb <= kMaxHandle; }
bool HandleOk(const SCardHandle& h) { return ContextOk(h.context) && h.cb <= kMaxHandle; }

// Only the size is verified, so the caller must pass the record type that belongs to the ioctl. A
// null or too short record gives null, which the encoders answer with CRT_E_INVALID_PARAMETER.
template <typename T>
const T* Record(const void* call, size_t cbCall) {
    return call && cbCall >= sizeof(T) ? static_cast<const T*>(call) : nullptr;
}

int scardEncodeEstablishContext(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardEstablishContextCall>(call, cb);
    if (!c) return CRT_E_INVALID_PARAMETER;
    w.U32(c->dwScope);
    return 0;
}

int scardEncodeContext(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardContext>(call, cb);
    if (!c || !ContextOk(*c)) return CRT_E_INVALID_PARAMETER;
    w.Context(*c);
    w.ContextBytes(*c);
    return 0;
}

int scardEncodeListReaders(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardContext>(call, cb);
    if (!c || !ContextOk(*c)) return CRT_E_INVALID_PARAMETER;
    w.Context(*c);
    w.U32(kAllReadersBytes);
    w.Pointer(true);
    w.U32(0);  // fmszReadersIsNULL
    w.U32(SCARD_AUTOALLOCATE);
    w.ContextBytes(*c);
    uint8_t groups[kAllReadersBytes] = {};
    // Fills the low byte of each unit and stops before the literal's own zero; the high bytes and
    // the two closing zero units come from the zeroed array.
    for (size_t i = 0; i + 1 < sizeof kAllReaders; i++) groups[2 * i] = uint8_t(kAllReaders[i]);
    w.Array(groups, kAllReadersBytes);
    return 0;
}

int scardEncodeGetStatusChange(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardGetStatusChangeCall>(call, cb);
    if (!c || !ContextOk(c->context) || c->cReaders > kScardMaxReaders) return CRT_E_INVALID_PARAMETER;
    // Names are converted up front and held here, because the strings may only be written after
    // the fixed records of all the readers.
    std::vector<uint16_t> names[kScardMaxReaders];
    for (uint32_t i = 0; i < c->cReaders; i++) {
        if (c->readers[i].reader && scardUtf8ToUtf16(c->readers[i].reader, &names[i]) < 0)
            return CRT_E_INVALID_PARAMETER;
    }
    w.Context(c->context);
    w.U32(c->dwTimeOut);
    w.U32(c->cReaders);
    w.Pointer(c->cReaders != 0);
    w.ContextBytes(c->context);
    // The pointer above was written as null, so neither a count nor any records may follow.
    if (c->cReaders == 0) return 0;
    w.U32(c->cReaders);
    static const uint8_t kNoAtr[kScardMaxAtr] = {};
    for (uint32_t i = 0; i < c->cReaders; i++) {
        w.Pointer(c->readers[i].reader != nullptr);
        w.U32(c->readers[i].dwCurrentState);
        w.U32(0);  // dwEventState
        w.U32(kScardMaxAtr);
        w.Bytes(kNoAtr, sizeof kNoAtr);
    }
    // Second pass, in the order of the pointers written in the first; a reader without a name had
    // a null pointer and gets no string.
    for (uint32_t i = 0; i < c->cReaders; i++) {
        if (c->readers[i].reader) w.String(names[i]);
    }
    return 0;
}

int scardEncodeConnect(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardConnectCall>(call, cb);
    if (!c || !ContextOk(c->context)) return CRT_E_INVALID_PARAMETER;
    std::vector<uint16_t> name;
    if (c->reader && scardUtf8ToUtf16(c->reader, &name) < 0) return CRT_E_INVALID_PARAMETER;
    // The name's pointer precedes the context's, so its string also precedes the context bytes
    // below.
    w.Pointer(c->reader != nullptr);
    w.Context(c->context);
    w.U32(c->dwShareMode);
    w.U32(c->dwPreferredProtocols);
    if (c->reader) w.String(name);
    w.ContextBytes(c->context);
    return 0;
}

int scardEncodeReconnect(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardReconnectCall>(call, cb);
    if (!c || !HandleOk(c->handle)) return CRT_E_INVALID_PARAMETER;
    w.Handle(c->handle);
    w.U32(c->dwShareMode);
    w.U32(c->dwPreferredProtocols);
    w.U32(c->dwInitialization);
    w.HandleBytes(c->handle);
    return 0;
}

int scardEncodeHCardAndDisposition(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardDispositionCall>(call, cb);
    if (!c || !HandleOk(c->handle)) return CRT_E_INVALID_PARAMETER;
    w.Handle(c->handle);
    w.U32(c->dwDisposition);
    w.HandleBytes(c->handle);
    return 0;
}

int scardEncodeState(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardHandle>(call, cb);
    if (!c || !HandleOk(*c)) return CRT_E_INVALID_PARAMETER;
    w.Handle(*c);
    w.U32(0);  // fpbAtrIsNULL
    w.U32(kScardMaxAtr);
    w.HandleBytes(*c);
    return 0;
}

int scardEncodeStatus(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardHandle>(call, cb);
    if (!c || !HandleOk(*c)) return CRT_E_INVALID_PARAMETER;
    w.Handle(*c);
    w.U32(0);  // fmszReaderNamesIsNULL
    // Leaves the size of the names buffer to the client instead of stating one.
    w.U32(SCARD_AUTOALLOCATE);
    w.U32(kScardMaxAtr);
    w.HandleBytes(*c);
    return 0;
}

int scardEncodeTransmit(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardTransmitCall>(call, cb);
    if (!c || !HandleOk(c->handle) || c->pciLength < kMinPciLength ||
        c->pciLength > kMinPciLength + kScardMaxPciExtra || c->cbSend > kScardMaxData)
        return CRT_E_INVALID_PARAMETER;
    // A pciLength of 12 means 4 extra bytes; 8 means none, and then the pointer is null and no
    // array is written.
    uint32_t extra = c->pciLength - kMinPciLength;
    w.Handle(c->handle);
    w.U32(c->pciProtocol);
    w.U32(extra);
    w.Pointer(extra != 0);
    w.U32(c->cbSend);
    w.Pointer(c->send != nullptr);
    w.Pointer(true);  // pioRecvPci
    w.U32(0);         // fpbRecvBufferIsNULL
    // The receive size is only a request and is capped, whereas an oversized cbSend is refused
    // above because it describes data that would have to be sent.
    w.U32(std::min(c->cbRecv, kScardMaxData));
    w.HandleBytes(c->handle);
    if (extra) w.Array(c->pciExtra, extra);
    if (c->send) w.Array(c->send, c->cbSend);
    // The block behind pioRecvPci repeats the send side's protocol and extra bytes. It comes last
    // because its pointer was the last one written.
    w.U32(c->pciProtocol);
    w.U32(extra);
    w.Pointer(extra != 0);
    if (extra) w.Array(c->pciExtra, extra);
    return 0;
}

int scardEncodeControl(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardControlCall>(call, cb);
    if (!c || !HandleOk(c->handle) || c->cbIn > kScardMaxData) return CRT_E_INVALID_PARAMETER;
    w.Handle(c->handle);
    w.U32(c->dwControlCode);
    w.U32(c->cbIn);
    w.Pointer(c->in != nullptr);
    w.U32(0);  // fpvOutBufferIsNULL
    // Capped rather than refused, unlike cbIn, which counts bytes that are really copied.
    w.U32(std::min(c->cbOut, kScardMaxData));
    w.HandleBytes(c->handle);
    if (c->in) w.Array(c->in, c->cbIn);
    return 0;
}

int scardEncodeGetAttrib(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardGetAttribCall>(call, cb);
    if (!c || !HandleOk(c->handle)) return CRT_E_INVALID_PARAMETER;
    w.Handle(c->handle);
    w.U32(c->dwAttrId);
    w.U32(0);  // fpbAttrIsNULL
    w.U32(c->cbAttr);
    w.HandleBytes(c->handle);
    return 0;
}

int scardEncodeSetAttrib(NdrWriter& w, const void* call, size_t cb) {
    auto* c = Record<SCardSetAttribCall>(call, cb);
    if (!c || !HandleOk(c->handle) || c->cbAttr > kScardMaxData) return CRT_E_INVALID_PARAMETER;
    w.Handle(c->handle);
    w.U32(c->dwAttrId);
    w.U32(c->cbAttr);
    w.Pointer(c->attr != nullptr);
    w.HandleBytes(c->handle);
    if (c->attr) w.Array(c->attr, c->cbAttr);
    return 0;
}

// A reader over the body behind the headers: u32 fields are 4-aligned from the body's
// start, and every field must lie wholly inside the body.
class NdrReader {
public:
    explicit NdrReader(CRDPReader body) : m_in(body), m_size(body.Left()) {}

    bool U32(uint32_t* v) {
        Align4();
        return m_in.U32(v);
    }
    bool I32(int32_t* v) {
        uint32_t u;
        if (!U32(&u)) return false;
        *v = int32_t(u);
        return true;
    }
    bool Bytes(uint64_t cb, const uint8_t** out) { return m_in.Bytes(cb, out); }
    // A conformant byte array whose count must equal `expected`.
    bool Array(uint32_t expected, const uint8_t** out) {
        uint32_t count;
        // Comparing with the length field read earlier means that a limit checked on that field
        // also holds for the array.
        return U32(&count) && count == expected && m_in.Bytes(count, out);
    }

private:
    // Padding behind the last array may be missing; a later field then fails anyway.
    void Align4() { m_in.Skip(std::min<size_t>((4 - (m_size - m_in.Left()) % 4) % 4, m_in.Left())); }

    CRDPReader m_in;
    size_t m_size;
};

constexpr int kMalformed = CRT_E_INVALID_PARAMETER;

// A REDIR_SCARDCONTEXT's fixed part and its deferred bytes.
struct ContextRef {
    uint32_t cb = 0;
    uint32_t referent = 0;
    bool Fixed(NdrReader& r) { return r.U32(&cb) && cb <= kMaxHandle && r.U32(&referent); }
    // Absent bytes are allowed only for an empty context.
    bool Deferred(NdrReader& r, uint32_t* cbOut, uint8_t* out) {
        const uint8_t* bytes = nullptr;
        // The comma expression stores a length of 0 and yields true; a non-zero length without a
        // pointer is rejected.
        if (!referent) return cb == 0 && (*cbOut = 0, true);
        if (!r.Array(cb, &bytes)) return false;
        *cbOut = cb;
        memcpy(out, bytes, cb);
        return true;
    }
};

template <typename T>
T* Start(SCardReply* reply) {
    memset(reply->record, 0, sizeof reply->record);
    reply->cbRecord = sizeof(T);
    return reinterpret_cast<T*>(reply->record);
}

// Copies peer bytes into memory the reply owns.
const uint8_t* Keep(SCardReply* reply, const uint8_t* data, uint32_t cb) {
    reply->owned.emplace_back(data, data + cb);
    return reply->owned.back().data();
}

// A names multi-string (count equal to cBytes) as a UTF-8 multi-string the reply owns.
int DecodeNames(NdrReader& r, uint32_t cBytes, SCardReply* reply, const char** out) {
    const uint8_t* bytes;
    if (!r.Array(cBytes, &bytes)) return kMalformed;
    std::vector<uint8_t> utf8;
    int rc = scardUtf16ToUtf8(bytes, cBytes, &utf8);
    if (rc < 0) return rc;
    reply->owned.push_back(std::move(utf8));
    *out = reinterpret_cast<const char*>(reply->owned.back().data());
    return 0;
}

int DecodeEstablishContext(NdrReader& r, int32_t rc, const SCardContext*, SCardReply* reply) {
    auto* res = Start<SCardEstablishContextResult>(reply);
    res->ReturnCode = rc;
    // A call that failed on the client is still a well-formed reply: the record carries just the
    // return code, the rest of the body is not read, and decoding succeeds. The other decoders
    // with results do the same.
    if (rc) return 0;
    ContextRef ctx;
    // Deferred alone would accept a missing pointer for an empty context; a successful
    // EstablishContext must have one.
    if (!ctx.Fixed(r) || !ctx.referent || !ctx.Deferred(r, &res->context.cb, res->context.bytes)) return kMalformed;
    return 0;
}

int DecodeLong(NdrReader&, int32_t rc, const SCardContext*, SCardReply* reply) {
    Start<SCardReturnResult>(reply)->ReturnCode = rc;
    return 0;
}

int DecodeListReaders(NdrReader& r, int32_t rc, const SCardContext*, SCardReply* reply) {
    auto* res = Start<SCardListReadersResult>(reply);
    res->ReturnCode = rc;
    if (rc) return 0;
    uint32_t cBytes, referent;
    if (!r.U32(&cBytes) || !r.U32(&referent)) return kMalformed;
    res->namesPresent = 1;
    // With a null pointer the names stay null from Start, although namesPresent is already set.
    return referent ? DecodeNames(r, cBytes, reply, &res->names[0]) : 0;
}

int DecodeGetStatusChange(NdrReader& r, int32_t rc, const SCardContext*, SCardReply* reply) {
    auto* res = Start<SCardGetStatusChangeResult>(reply);
    res->ReturnCode = rc;
    if (rc) return 0;
    uint32_t count, referent;
    if (!r.U32(&count) || count > kScardMaxReaders || !r.U32(&referent)) return kMalformed;
    // A null array is accepted only together with a count of zero.
    if (!referent) return count == 0 ? 0 : kMalformed;
    uint32_t conformant;
    if (!r.U32(&conformant) || conformant != count) return kMalformed;
    for (uint32_t i = 0; i < count; i++) {
        SCardReaderStateResult& s = res->readers[i];
        const uint8_t* atr;
        // The ATR field occupies kScardMaxAtr bytes on the wire whatever its length; cbAtr says
        // how many of them count and is limited before the copy.
        if (!r.U32(&s.dwCurrentState) || !r.U32(&s.dwEventState) || !r.U32(&s.cbAtr) || s.cbAtr > kScardMaxAtr ||
            !r.Bytes(kScardMaxAtr, &atr))
            return kMalformed;
        memcpy(s.atr, atr, s.cbAtr);
    }
    res->cReaders = count;
    return 0;
}

int DecodeConnect(NdrReader& r, int32_t rc, const SCardContext* callContext, SCardReply* reply) {
    auto* res = Start<SCardConnectResult>(reply);
    res->ReturnCode = rc;
    if (rc) return 0;
    ContextRef ctx, handle;
    // Both fixed parts and the protocol come before either set of deferred bytes, so the two
    // Deferred calls must stay behind them and in this order.
    if (!ctx.Fixed(r) || !handle.Fixed(r) || !r.U32(&res->dwActiveProtocol) ||
        !ctx.Deferred(r, &res->handle.context.cb, res->handle.context.bytes) ||
        !handle.Deferred(r, &res->handle.cb, res->handle.bytes))
        return kMalformed;
    // A reply may leave its context empty; the call's own context then completes the handle. If
    // the caller gave none, it remains empty.
    if (res->handle.context.cb == 0 && callContext) res->handle.context = *callContext;
    return 0;
}

int DecodeReconnect(NdrReader& r, int32_t rc, const SCardContext*, SCardReply* reply) {
    auto* res = Start<SCardReconnectResult>(reply);
    res->ReturnCode = rc;
    if (rc) return 0;
    return r.U32(&res->dwActiveProtocol) ? 0 : kMalformed;
}

int DecodeState(NdrReader& r, int32_t rc, const SCardContext*, SCardReply* reply) {
    auto* res = Start<SCardStateResult>(reply);
    res->ReturnCode = rc;
    if (rc) return 0;
    uint32_t cbAtr, referent;
    if (!r.U32(&res->dwState) || !r.U32(&res->dwProtocol) || !r.U32(&cbAtr) || cbAtr > kScardMaxAtr ||
        !r.U32(&referent))
        return kMalformed;
    // Without the pointer cbAtr stays 0 in the record, even if the client announced a length.
    if (!referent) return 0;
    const uint8_t* atr;
    if (!r.Array(cbAtr, &atr)) return kMalformed;
    res->cbAtr = cbAtr;
    memcpy(res->atr, atr, cbAtr);
    return 0;
}

int DecodeStatus(NdrReader& r, int32_t rc, const SCardContext*, SCardReply* reply) {
    auto* res = Start<SCardStatusResult>(reply);
    res->ReturnCode = rc;
    if (rc) return 0;
    uint32_t cBytes, referent;
    const uint8_t* atr;
    // Here the ATR lies inline at a fixed 32 bytes with its length behind it, and the reader names
    // are deferred to the end.
    if (!r.U32(&cBytes) || !r.U32(&referent) || !r.U32(&res->dwState) || !r.U32(&res->dwProtocol) ||
        !r.Bytes(kStatusAtr, &atr) || !r.U32(&res->cbAtr) || res->cbAtr > kStatusAtr)
        return kMalformed;
    memcpy(res->atr, atr, res->cbAtr);
    return referent ? DecodeNames(r, cBytes, reply, &res->readerNames) : 0;
}

int DecodeTransmit(NdrReader& r, int32_t rc, const SCardContext*, SCardReply* reply) {
    auto* res = Start<SCardTransmitResult>(reply);
    res->ReturnCode = rc;
    if (rc) return 0;
    uint32_t pciReferent, cbRecv, recvReferent;
    if (!r.U32(&pciReferent) || !r.U32(&cbRecv) || !r.U32(&recvReferent)) return kMalformed;
    uint32_t extra = 0, extraReferent = 0;
    if (pciReferent) {
        if (!r.U32(&res->pciProtocol) || !r.U32(&extra) || extra > kScardMaxPciExtra || !r.U32(&extraReferent) ||
            (extra && !extraReferent))
            return kMalformed;
        // Adds back the 8 bytes that the wire leaves out: 4 extra bytes give a length of 12.
        // Without a PCI block it stays 0.
        res->pciLength = extra + kMinPciLength;
    }
    if (recvReferent) {
        const uint8_t* data;
        if (!r.Array(cbRecv, &data)) return kMalformed;
        res->cbRecv = cbRecv;
        res->recv = Keep(reply, data, cbRecv);
    }
    if (extraReferent) {
        const uint8_t* data;
        if (!r.Array(extra, &data)) return kMalformed;
        memcpy(res->pciExtra, data, extra);
    }
    return 0;
}

// Control_Return and GetAttrib_Return: a length and the data behind it.
int DecodeData(NdrReader& r, int32_t rc, const SCardContext*, SCardReply* reply) {
    auto* res = Start<SCardDataResult>(reply);
    res->ReturnCode = rc;
    if (rc) return 0;
    uint32_t cb, referent;
    if (!r.U32(&cb) || !r.U32(&referent)) return kMalformed;
    // The length is stored only together with data, so a non-zero cb never comes with a null
    // pointer.
    if (!referent) return 0;
    const uint8_t* data;
    if (!r.Array(cb, &data)) return kMalformed;
    res->cb = cb;
    res->data = Keep(reply, data, cb);
    return 0;
}

using Encoder = int (*)(NdrWriter&, const void*, size_t);
using Decoder = int (*)(NdrReader&, int32_t, const SCardContext*, SCardReply*);

// One row per supported call. initialSize is just the first reservation, and the buffer grows past
// it when needed; 24 for EstablishContext is exact, with 16 header bytes, the 4-byte scope and 4
// bytes of padding.
struct CallShape {
    uint32_t ioctl;
    uint32_t function;
    size_t initialSize;
    Encoder encode;
    Decoder decode;
};

constexpr CallShape kCalls[] = {
    {SCARD_IOCTL_ESTABLISHCONTEXT, SCARD_FN_ESTABLISHCONTEXT, 24, scardEncodeEstablishContext, DecodeEstablishContext},
    {SCARD_IOCTL_LISTREADERSW, SCARD_FN_LISTREADERS, 4096, scardEncodeListReaders, DecodeListReaders},
    {SCARD_IOCTL_RELEASECONTEXT, SCARD_FN_RELEASECONTEXT, 256, scardEncodeContext, DecodeLong},
    {SCARD_IOCTL_GETSTATUSCHANGEW, SCARD_FN_GETSTATUSCHANGE, 4096, scardEncodeGetStatusChange, DecodeGetStatusChange},
    {SCARD_IOCTL_CANCEL, SCARD_FN_CANCEL, 256, scardEncodeContext, DecodeLong},
    {SCARD_IOCTL_CONNECTW, SCARD_FN_CONNECT, 4096, scardEncodeConnect, DecodeConnect},
    {SCARD_IOCTL_RECONNECT, SCARD_FN_RECONNECT, 256, scardEncodeReconnect, DecodeReconnect},
    {SCARD_IOCTL_DISCONNECT, SCARD_FN_DISCONNECT, 256, scardEncodeHCardAndDisposition, DecodeLong},
    {SCARD_IOCTL_BEGINTRANSACTION, SCARD_FN_BEGINTRANSACTION, 256, scardEncodeHCardAndDisposition, DecodeLong},
    {SCARD_IOCTL_ENDTRANSACTION, SCARD_FN_ENDTRANSACTION, 256, scardEncodeHCardAndDisposition, DecodeLong},
    {SCARD_IOCTL_STATE, SCARD_FN_STATE, 256, scardEncodeState, DecodeState},
    {SCARD_IOCTL_STATUSW, SCARD_FN_STATUS, 256, scardEncodeStatus, DecodeStatus},
    {SCARD_IOCTL_TRANSMIT, SCARD_FN_TRANSMIT, 0x11000, scardEncodeTransmit, DecodeTransmit},
    {SCARD_IOCTL_CONTROL, SCARD_FN_CONTROL, 0x10800, scardEncodeControl, DecodeData},
    {SCARD_IOCTL_GETATTRIB, SCARD_FN_GETATTRIB, 256, scardEncodeGetAttrib, DecodeData},
    {SCARD_IOCTL_SETATTRIB, SCARD_FN_SETATTRIB, 0x10800, scardEncodeSetAttrib, DecodeLong},
};

// Null for an ioctl without a row, which the callers turn into function 0 or CRT_E_NOT_SUPPORTED.
const CallShape* ShapeOf(uint32_t ioctl) {
    for (const CallShape& s : kCalls) {
        if (s.ioctl == ioctl) return &s;
    }
    return nullptr;
}

// The header checks of a client's output buffer; the body behind them becomes *body.
int scardNdrCheckHeader(const uint8_t* data, size_t available, uint32_t declared, CRDPReader* body) {
    // Checked first, because the reader below is set up over declared bytes.
    if (available < declared) return CRT_E_BUFFER_UNDERFLOW;
    CRDPReader in(data, declared);
    uint8_t version, endianness;
    uint16_t headerLength;
    uint32_t objectLength;
    if (declared < kNdrHeaders || !in.U8(&version) || !in.U8(&endianness) || !in.U16(&headerLength) ||
        version != kNdrVersion || endianness != kNdrLittleEndian || headerLength != kNdrCommonHeaderLength ||
        !in.Skip(4) || !in.U32(&objectLength) || !in.Skip(4))
        return kMalformed;
    // The subtraction cannot wrap, since declared is at least 16 by now. With 48 declared, an
    // object length of up to 32 passes, and bytes beyond the object are ignored.
    if (objectLength > declared - kNdrHeaders) return CRT_E_BUFFER_UNDERFLOW;
    // Guarantees the return code that scardDecodeReply reads without testing the result.
    if (objectLength < 4) return kMalformed;
    in.Sub(objectLength, body);
    return 0;
}

// Writes the serialisation headers, runs the encoder, pads the body to 8 bytes and
// completes the object buffer length.
int scardNdrEncode(size_t initialSize, Encoder encode, const void* call, size_t cbCall, std::vector<uint8_t>* out) {
    std::vector<uint8_t> buf;
    try {
        buf.reserve(std::max(initialSize, kNdrHeaders));
    } catch (const std::bad_alloc&) {
        return CRT_E_NO_MEMORY;
    }
    try {
        NdrWriter w(&buf);
        w.Bytes(&kNdrVersion, 1);
        w.Bytes(&kNdrLittleEndian, 1);
        uint8_t word[2];
        crdpPutU16(word, kNdrCommonHeaderLength);
        w.Bytes(word, 2);
        w.U32(kNdrFiller);
        w.U32(0);  // ObjectBufferLength, completed below
        w.U32(0);
        if (encode(w, call, cbCall) < 0) return CRT_E_INVALID_PARAMETER;
        w.Align(8);
    } catch (const std::bad_alloc&) {
        return CRT_E_INVALID_PARAMETER;
    }
    // Comes after the padding, which counts towards the length: an EstablishContext request of 24
    // bytes stores 8.
    crdpPutU32(buf.data() + 8, uint32_t(buf.size() - kNdrHeaders));
    *out = std::move(buf);
    return 0;
}

}  // namespace

uint32_t scardFunctionOf(uint32_t ioctl) {
    const CallShape* shape = ShapeOf(ioctl);
    return shape ? shape->function : 0;
}

int scardMarshal(uint32_t ioctl, const void* call, size_t cbCall, std::vector<uint8_t>* out) {
    const CallShape* shape = ShapeOf(ioctl);
    return shape ? scardNdrEncode(shape->initialSize, shape->encode, call, cbCall, out) : CRT_E_NOT_SUPPORTED;
}

// Returns 0 whenever the reply could be parsed, so callers must also look at the record's
// ReturnCode. An unknown ioctl or a bad header leaves *reply untouched; a failing decoder leaves
// it with no owned data and cbRecord 0.
int scardDecodeReply(uint32_t ioctl, const uint8_t* data, size_t available, uint32_t declared,
                     const SCardContext* callContext, SCardReply* reply) {
    const CallShape* shape = ShapeOf(ioctl);
    if (!shape) return CRT_E_NOT_SUPPORTED;
    CRDPReader body;
    int rc = scardNdrCheckHeader(data, available, declared, &body);
    if (rc < 0) return rc;
    NdrReader r(body);
    int32_t returnCode;
    r.I32(&returnCode);
    reply->owned.clear();
    try {
        rc = shape->decode(r, returnCode, callContext, reply);
    } catch (const std::bad_alloc&) {
        rc = CRT_E_NO_MEMORY;
    }
    if (rc < 0) {
        reply->owned.clear();
        reply->cbRecord = 0;
    }
    return rc;
}

int scardUtf8ToUtf16(const char* text, std::vector<uint16_t>* out) {
    if (!text) return CRT_E_INVALID_PARAMETER;
    uint16_t* wide = nullptr;
    size_t units = 0;
    int rc = CrtStrToUtf16Ex(text, strlen(text), &wide, &units);
    if (rc == CRT_E_NO_MEMORY) return rc;
    if (rc < 0) return CRT_E_INVALID_PARAMETER;
    try {
        // One unit more than the text, to take the terminating zero along. The exception is caught
        // here so that the converter's buffer is still freed below.
        out->assign(wide, wide + units + 1);
    } catch (const std::bad_alloc&) {
        rc = CRT_E_NO_MEMORY;
    }
    CrtUtf16Free(wide);
    return rc < 0 ? rc : 0;
}

// Converts one string per turn until it meets an empty one, then adds the closing zero. "A", 0,
// "B", 0, 0 is found at units 0 and 2, and the empty string at 4 ends the loop with five bytes of
// output.
int scardUtf16ToUtf8(const uint8_t* data, size_t cb, std::vector<uint8_t>* out) {
    if (!data) return CRT_E_INVALID_PARAMETER;
    try {
        std::vector<uint16_t> units(cb / 2);
        CRDPReader in(data, units.size() * 2);
        for (uint16_t& u : units) in.U16(&u);
        std::vector<uint8_t> utf8;
        for (size_t at = 0;;) {
            auto end = std::find(units.begin() + ptrdiff_t(at), units.end(), uint16_t(0));
            // Running out of units before the empty string is an error, so input of no bytes, or a
            // single string with just one zero, is refused.
            if (end == units.end()) return CRT_E_INVALID_PARAMETER;
            size_t len = size_t(end - units.begin()) - at;
            if (len == 0) break;
            char* text = nullptr;
            size_t cch = 0;
            int rc = CrtUtf16ToUtf8Ex(units.data() + at, len, &text, &cch);
            if (rc < 0) return rc == CRT_E_NO_MEMORY ? rc : CRT_E_INVALID_PARAMETER;
            // Takes ownership before the inserts, which may throw, so the converted text is freed
            // either way.
            CRDPRuntimePtr<char> owned(text);
            utf8.insert(utf8.end(), text, text + cch);
            utf8.push_back(0);
            at += len + 1;
        }
        utf8.push_back(0);
        *out = std::move(utf8);
    } catch (const std::bad_alloc&) {
        return CRT_E_NO_MEMORY;
    }
    return 0;
}
