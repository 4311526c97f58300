// Smart-card call marshalling: every call's buffer against one written by the small
// independent NDR writer below, the bounds applied to host records, and the reply
// checks and decoders on hand-made client replies.
#include "scardndr.h"

#include <gtest/gtest.h>

#include <corvrt/corvrt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes NDR by hand: u32s, raw bytes, padding, and the two headers around a body.
struct Ndr {
    // The data after the headers. Padding is measured from its start, which agrees with the
    // finished buffer because the headers take 16 bytes, a multiple of 8.
    Bytes body;

    // Writes the low byte first whatever the host's byte order. It adds no alignment, so the body
    // must already be at a multiple of 4, as array and str leave it.
    Ndr& u32(uint32_t v) {
        for (int i = 0; i < 4; i++) body.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Ndr& raw(const Bytes& b) {
        body.insert(body.end(), b.begin(), b.end());
        return *this;
    }
    Ndr& pad(size_t to = 4) {
        while (body.size() % to) body.push_back(0);
        return *this;
    }
    // A counted byte array: {1, 2, 3} becomes the count 3, the three bytes and one zero of
    // padding. The count excludes the padding.
    Ndr& array(const Bytes& b) { return u32(uint32_t(b.size())).raw(b).pad(); }
    // A UTF-16 string of ASCII text with its zero.
    Ndr& str(const std::string& text) {
        // Counts are in characters and include the zero: "AB" gives 3, 0, 3, then 6 bytes of text
        // and 2 of padding.
        auto n = uint32_t(text.size() + 1);
        u32(n).u32(0).u32(n);
        for (char c : text) raw({uint8_t(c), 0});
        return raw({0, 0}).pad();
    }
    // Serialisation headers with the object length given (the body's by default).
    Bytes wrap(int64_t objectLength = -1) const {
        // The first three bytes are the version, the byte order and the common header's length;
        // ReplyChecks alters exactly these.
        Bytes out = {1, 0x10, 8, 0, 0xCC, 0xCC, 0xCC, 0xCC};
        auto len = uint32_t(objectLength < 0 ? body.size() : size_t(objectLength));
        for (int i = 0; i < 4; i++) out.push_back(uint8_t(len >> (8 * i)));
        out.insert(out.end(), 4, 0);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    // The padding goes in before wrapping, so the object length includes it. Replies are built
    // with wrap alone and stay unpadded.
    Bytes call() {
        pad(8);
        return wrap();
    }
};

// Pointer ids in the order the pointers are met, in steps of 4. The buffers are compared byte for
// byte, so the encoder has to number its pointers the same way.
constexpr uint32_t R0 = 0x20000, R1 = 0x20004, R2 = 0x20008, R3 = 0x2000C, R4 = 0x20010;

// cb takes the full size of the input while at most 16 bytes are copied; the rest of the record
// stays zero.
SCardContext Ctx(const Bytes& b) {
    SCardContext c{};
    c.cb = uint32_t(b.size());
    memcpy(c.bytes, b.data(), std::min<size_t>(b.size(), 16));
    return c;
}
SCardHandle Handle(const Bytes& ctx, const Bytes& h) {
    SCardHandle r{};
    r.context = Ctx(ctx);
    r.cb = uint32_t(h.size());
    memcpy(r.bytes, h.data(), std::min<size_t>(h.size(), 16));
    return r;
}

// HandleFixed writes the lengths 4 and 8 literally, so these two arrays cannot change size without
// it.
const Bytes kCtx = {1, 2, 3, 4};
const Bytes kHandle = {9, 8, 7, 6, 5, 4, 3, 2};

// The fixed part of a handle: both lengths and pointers. It uses R0 and R1, so a call's next
// pointer is R2.
Ndr& HandleFixed(Ndr& n) { return n.u32(4).u32(R0).u32(8).u32(R1); }
// What the handle's pointers refer to. NDR puts this after the fixed fields, so callers write the
// rest of those between HandleFixed and HandleDeferred.
Ndr& HandleDeferred(Ndr& n) { return n.array(kCtx).array(kHandle); }

// UTF-16 text closed by two zero characters: 16 characters take 32 bytes, plus 4, giving the 36
// written in the list-readers call.
Bytes Groups() {
    Bytes g;
    for (char c : std::string("SCard$AllReaders")) g.push_back(uint8_t(c)), g.push_back(0);
    g.insert(g.end(), 4, 0);
    return g;
}

// Without rc, a refused call shows up only as a buffer that doesn't match the expected one.
Bytes Encode(uint32_t ioctl, const void* call, size_t cb, int* rc = nullptr) {
    Bytes out;
    int status = scardMarshal(ioctl, call, cb, &out);
    if (rc) *rc = status;
    return out;
}
template <typename T>
Bytes Encode(uint32_t ioctl, const T& call, int* rc = nullptr) {
    return Encode(ioctl, &call, sizeof call, rc);
}

// Reads the little-endian length at bytes 8 to 11, so the caller must first know that the buffer
// is that long.
uint32_t ObjectLength(const Bytes& b) { return uint32_t(b[8] | b[9] << 8 | b[10] << 16 | b[11] << 24); }

}  // namespace

TEST(ScardNdr, EveryCallMatchesAnIndependentWriter) {
    SCardHandle h = Handle(kCtx, kHandle);
    SCardContext ctx = Ctx(kCtx);
    const Bytes send = {0x00, 0xA4, 0x04, 0x00, 0x00};
    const Bytes attr = {0xAA, 0xBB, 0xCC};
    Bytes atr36(36, 0);

    struct Case {
        const char* name;
        uint32_t ioctl;
        Bytes got;
        Bytes want;
    };
    std::vector<Case> cases;
    // Takes the expected body by value and finishes it with call(), so each case below gives only
    // the body, without final padding or headers.
    auto add = [&](const char* name, uint32_t ioctl, Bytes got, Ndr want) {
        cases.push_back({name, ioctl, std::move(got), want.call()});
    };

    add("establish", SCARD_IOCTL_ESTABLISHCONTEXT, Encode(SCARD_IOCTL_ESTABLISHCONTEXT, SCardEstablishContextCall{2}),
        std::move(Ndr().u32(2)));
    // The host record is just a context; the reader group list and the other values are supplied
    // by the encoder.
    add("listreaders", SCARD_IOCTL_LISTREADERSW, Encode(SCARD_IOCTL_LISTREADERSW, ctx),
        std::move(Ndr().u32(4).u32(R0).u32(36).u32(R1).u32(0).u32(0xFFFFFFFF).array(kCtx).array(Groups())));
    add("release", SCARD_IOCTL_RELEASECONTEXT, Encode(SCARD_IOCTL_RELEASECONTEXT, ctx),
        std::move(Ndr().u32(4).u32(R0).array(kCtx)));
    add("cancel", SCARD_IOCTL_CANCEL, Encode(SCARD_IOCTL_CANCEL, ctx), std::move(Ndr().u32(4).u32(R0).array(kCtx)));

    SCardGetStatusChangeCall gsc{};
    gsc.context = ctx;
    gsc.dwTimeOut = 0xFFFFFFFF;
    gsc.cReaders = 2;
    gsc.readers[0] = {"AB", 0x10};
    // A reader without a name gets a null pointer and no string. In the expected bytes only "AB"
    // follows the two reader states, and each state carries 36 zero bytes of ATR.
    gsc.readers[1] = {nullptr, 0x20};
    add("getstatuschange", SCARD_IOCTL_GETSTATUSCHANGEW, Encode(SCARD_IOCTL_GETSTATUSCHANGEW, gsc),
        std::move(Ndr()
                      .u32(4)
                      .u32(R0)
                      .u32(0xFFFFFFFF)
                      .u32(2)
                      .u32(R1)
                      .array(kCtx)
                      .u32(2)
                      .u32(R2)
                      .u32(0x10)
                      .u32(0)
                      .u32(36)
                      .raw(atr36)
                      .u32(0)
                      .u32(0x20)
                      .u32(0)
                      .u32(36)
                      .raw(atr36)
                      .str("AB")));

    // The name's pointer precedes the context here, so it takes R0 and its string is written
    // before the context bytes.
    SCardConnectCall conn{ctx, "Virtual PCD 00 00", 2, 3};
    add("connect", SCARD_IOCTL_CONNECTW, Encode(SCARD_IOCTL_CONNECTW, conn),
        std::move(Ndr().u32(R0).u32(4).u32(R1).u32(2).u32(3).str("Virtual PCD 00 00").array(kCtx)));

    SCardReconnectCall rec{h, 2, 3, 1};
    // The expected body is a named variable because HandleFixed and HandleDeferred take it by
    // non-const reference.
    Ndr recWant;
    HandleFixed(recWant).u32(2).u32(3).u32(1);
    HandleDeferred(recWant);
    add("reconnect", SCARD_IOCTL_RECONNECT, Encode(SCARD_IOCTL_RECONNECT, rec), std::move(recWant));

    // Three calls share one record and one layout, and differ only in the control code.
    for (uint32_t ioctl : {SCARD_IOCTL_DISCONNECT, SCARD_IOCTL_BEGINTRANSACTION, SCARD_IOCTL_ENDTRANSACTION}) {
        Ndr want;
        HandleFixed(want).u32(5);
        HandleDeferred(want);
        add("disposition", ioctl, Encode(ioctl, SCardDispositionCall{h, 5}), std::move(want));
    }

    Ndr stateWant;
    HandleFixed(stateWant).u32(0).u32(36);
    HandleDeferred(stateWant);
    add("state", SCARD_IOCTL_STATE, Encode(SCARD_IOCTL_STATE, h), std::move(stateWant));

    Ndr statusWant;
    HandleFixed(statusWant).u32(0).u32(0xFFFFFFFF).u32(36);
    HandleDeferred(statusWant);
    add("status", SCARD_IOCTL_STATUSW, Encode(SCARD_IOCTL_STATUSW, h), std::move(statusWant));

    SCardTransmitCall tx{};
    tx.handle = h;
    tx.pciProtocol = 2;
    // The PCI length counts its own 8-byte head, so 11 means 3 extra bytes, and the wire carries
    // that 3.
    tx.pciLength = 8 + 3;
    tx.pciExtra[0] = 0x11, tx.pciExtra[1] = 0x22, tx.pciExtra[2] = 0x33;
    tx.cbSend = uint32_t(send.size());
    tx.send = send.data();
    tx.cbRecv = 0x30000;  // asks for no more than the largest reply the server takes
    Ndr txWant;
    HandleFixed(txWant).u32(2).u32(3).u32(R2).u32(5).u32(R3).u32(R4).u32(0).u32(0x20000);
    // After the send data comes the second PCI structure, the target of R4. Its own pointer is met
    // only there, hence the next id, 0x20014, and the extra bytes are written a second time.
    HandleDeferred(txWant).array({0x11, 0x22, 0x33}).array(send).u32(2).u32(3).u32(0x20014).array({0x11, 0x22, 0x33});
    add("transmit", SCARD_IOCTL_TRANSMIT, Encode(SCARD_IOCTL_TRANSMIT, tx), std::move(txWant));

    // Null pointers use up no id: with neither extra bytes nor data, the receive PCI moves from R4
    // to R2. The send length of 5 is still written beside its null pointer, and 258 is below the
    // cap and passes unchanged.
    SCardTransmitCall bare = tx;
    bare.pciLength = 8;
    bare.send = nullptr;
    bare.cbRecv = 258;
    Ndr bareWant;
    HandleFixed(bareWant).u32(2).u32(0).u32(0).u32(5).u32(0).u32(R2).u32(0).u32(258);
    HandleDeferred(bareWant).u32(2).u32(0).u32(0);
    add("transmit without extra bytes or data", SCARD_IOCTL_TRANSMIT, Encode(SCARD_IOCTL_TRANSMIT, bare),
        std::move(bareWant));

    SCardControlCall ctl{h, 0x313520, uint32_t(send.size()), send.data(), 1024};
    Ndr ctlWant;
    HandleFixed(ctlWant).u32(0x313520).u32(5).u32(R2).u32(0).u32(1024);
    HandleDeferred(ctlWant).array(send);
    add("control", SCARD_IOCTL_CONTROL, Encode(SCARD_IOCTL_CONTROL, ctl), std::move(ctlWant));

    Ndr getWant;
    HandleFixed(getWant).u32(0x90303).u32(0).u32(64);
    HandleDeferred(getWant);
    add("getattrib", SCARD_IOCTL_GETATTRIB, Encode(SCARD_IOCTL_GETATTRIB, SCardGetAttribCall{h, 0x90303, 64}),
        std::move(getWant));

    // The 3 attribute bytes are padded to 4, which brings the body to 28 + 8 + 12 + 8 = 56 bytes,
    // so call() has nothing to add.
    SCardSetAttribCall set{h, 0x7FFF0003, 3, attr.data()};
    Ndr setWant;
    HandleFixed(setWant).u32(0x7FFF0003).u32(3).u32(R2);
    HandleDeferred(setWant).array(attr);
    add("setattrib", SCARD_IOCTL_SETATTRIB, Encode(SCARD_IOCTL_SETATTRIB, set), std::move(setWant));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
        // Stops here on a short buffer, since the length checks below index into the header.
        ASSERT_GE(c.got.size(), 16u);
        EXPECT_EQ(ObjectLength(c.got) % 8, 0u);
        // The object length covers everything after the 16 header bytes, including the final
        // padding.
        EXPECT_EQ(ObjectLength(c.got), c.got.size() - 16);
        EXPECT_NE(scardFunctionOf(c.ioctl), 0u);
    }
}

// An empty context still has a non-null pointer and an array of count 0, whereas an empty reader
// list has a null pointer and no array.
TEST(ScardNdr, GetStatusChangeWithoutReadersSendsANullArray) {
    SCardGetStatusChangeCall gsc{};
    gsc.context = Ctx({});
    gsc.dwTimeOut = 10;
    EXPECT_EQ(Encode(SCARD_IOCTL_GETSTATUSCHANGEW, gsc), Ndr().u32(0).u32(R0).u32(10).u32(0).u32(0).array({}).call());
}

TEST(ScardNdr, HostRecordsOutOfBoundsAreRefusedBeforeEncoding) {
    SCardHandle h = Handle(kCtx, kHandle);
    SCardHandle longHandle = h;
    // One more than the 16 bytes an identifier can hold; only the length is changed, the bytes
    // stay valid.
    longHandle.cb = 17;
    SCardContext longCtx = Ctx(kCtx);
    longCtx.cb = 17;
    SCardGetStatusChangeCall eleven{};
    eleven.cReaders = 11;
    SCardTransmitCall shortPci{};
    shortPci.handle = h;
    shortPci.pciLength = 7;
    SCardTransmitCall longPci = shortPci;
    longPci.pciLength = 1033;
    SCardTransmitCall bigSend = shortPci;
    // Restores a valid PCI length so that the send size is the only reason for refusal. The data
    // pointer is null, which the transmit cases above accept, so it cannot be the cause.
    bigSend.pciLength = 8;
    bigSend.cbSend = 0x20001;
    SCardControlCall bigIn{h, 1, 0x20001, nullptr, 0};
    SCardSetAttribCall bigAttr{h, 1, 0x20001, nullptr};
    // 0xFF and 0xFE cannot occur in UTF-8.
    SCardConnectCall badName{Ctx(kCtx), "\xff\xfe", 2, 3};
    // A valid context for the last two rows, where only the record size or the control code is
    // wrong.
    const SCardContext ctx = Ctx(kCtx);

    struct Case {
        const char* name;
        uint32_t ioctl;
        const void* call;
        size_t cb;
        int rc;
    };
    const Case cases[] = {
        {"context of 17 bytes", SCARD_IOCTL_RELEASECONTEXT, &longCtx, sizeof longCtx, -2},
        {"handle of 17 bytes", SCARD_IOCTL_STATUSW, &longHandle, sizeof longHandle, -2},
        {"eleven readers", SCARD_IOCTL_GETSTATUSCHANGEW, &eleven, sizeof eleven, -2},
        {"PCI length below 8", SCARD_IOCTL_TRANSMIT, &shortPci, sizeof shortPci, -2},
        {"PCI length above 1032", SCARD_IOCTL_TRANSMIT, &longPci, sizeof longPci, -2},
        {"send above 0x20000", SCARD_IOCTL_TRANSMIT, &bigSend, sizeof bigSend, -2},
        {"control input above 0x20000", SCARD_IOCTL_CONTROL, &bigIn, sizeof bigIn, -2},
        {"attribute above 0x20000", SCARD_IOCTL_SETATTRIB, &bigAttr, sizeof bigAttr, -2},
        {"reader name not UTF-8", SCARD_IOCTL_CONNECTW, &badName, sizeof badName, -2},
        {"record too small", SCARD_IOCTL_RELEASECONTEXT, &ctx, sizeof ctx - 1, -2},
        {"unknown IoControlCode", 0x00090030, &ctx, sizeof ctx, -37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker byte that has to survive, so a refusal must leave the caller's output as it was
        // and not just empty.
        Bytes out = {0xEE};
        EXPECT_EQ(scardMarshal(c.ioctl, c.call, c.cb, &out), c.rc);
        EXPECT_EQ(out, Bytes{0xEE}) << "nothing is handed back";
    }
}

TEST(ScardNdr, ReplyChecks) {
    // The smallest sound reply: 16 header bytes and a zero return code, 20 bytes in all.
    Bytes ok = Ndr().u32(0).wrap();
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = ok;
        b[at] = v;
        return b;
    };
    Bytes padded = ok;
    padded.resize(ok.size() + 8);
    // The bytes present and the length the client declares vary separately. A length reaching past
    // the data gives -42, as with 21 declared for 20 present; a malformed header, or an object too
    // small for the return code, gives -2.
    struct Case {
        const char* name;
        Bytes reply;
        size_t available;
        uint32_t declared;
        int rc;
    };
    const Case cases[] = {
        {"sound", ok, ok.size(), uint32_t(ok.size()), 0},
        {"declared beyond the bytes present", ok, ok.size(), uint32_t(ok.size() + 1), -42},
        {"shorter than the headers", ok, 15, 15, -2},
        {"version 2", with(0, 2), ok.size(), uint32_t(ok.size()), -2},
        {"big-endian", with(1, 0x00), ok.size(), uint32_t(ok.size()), -2},
        {"common header length 9", with(2, 9), ok.size(), uint32_t(ok.size()), -2},
        {"object length beyond the buffer", Ndr().u32(0).wrap(8), 20, 20, -42},
        {"object length below 4", Ndr().u32(0).wrap(3), 20, 20, -2},
        {"declared shorter than present", padded, padded.size(), uint32_t(ok.size()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCardReply reply;
        EXPECT_EQ(
            scardDecodeReply(SCARD_IOCTL_RELEASECONTEXT, c.reply.data(), c.available, c.declared, nullptr, &reply),
            c.rc);
    }
    SCardReply reply;
    EXPECT_EQ(scardDecodeReply(0x00090030, ok.data(), ok.size(), uint32_t(ok.size()), nullptr, &reply), -37);
}

namespace {

// Declares exactly the bytes present, so a refusal in the tests below comes from the body and not
// from the length checks. The buffer is gone on return, so a decoded reply must not point into it.
int Decode(uint32_t ioctl, const Ndr& n, SCardReply* reply, const SCardContext* callContext = nullptr) {
    Bytes b = n.wrap();
    return scardDecodeReply(ioctl, b.data(), b.size(), uint32_t(b.size()), callContext, reply);
}

// Walks the string by its length, so embedded zeros are kept, and adds no terminator; the tests
// supply or omit it themselves.
Bytes Utf16(const std::string& ascii) {
    Bytes b;
    for (char c : ascii) b.push_back(uint8_t(c)), b.push_back(0);
    return b;
}

}  // namespace

TEST(ScardNdr, ListReadersAndStatusNamesBecomeUtf8MultiStrings) {
    // The explicit length 5 is needed because construction from a plain literal would stop at the
    // first zero. It gives two names and the closing zero, 10 bytes as UTF-16.
    Bytes names = Utf16(std::string("A\0B\0\0", 5));
    SCardReply reply;
    ASSERT_EQ(Decode(SCARD_IOCTL_LISTREADERSW, Ndr().u32(0).u32(uint32_t(names.size())).u32(R0).array(names), &reply),
              0);
    auto& list = reply.As<SCardListReadersResult>();
    EXPECT_EQ(reply.cbRecord, 88u);
    EXPECT_EQ(list.namesPresent, 1u);
    ASSERT_NE(list.names[0], nullptr);
    EXPECT_EQ(std::string(list.names[0], 5), std::string("A\0B\0\0", 5));

    Bytes odd = names;
    odd.push_back(0x41);  // a trailing odd byte is ignored
    ASSERT_EQ(Decode(SCARD_IOCTL_LISTREADERSW, Ndr().u32(0).u32(uint32_t(odd.size())).u32(R0).array(odd), &reply), 0);
    EXPECT_EQ(std::string(reply.As<SCardListReadersResult>().names[0], 5), std::string("A\0B\0\0", 5));

    // Four bytes of text without the closing zeros are refused, not completed.
    Bytes unterminated = Utf16("AB");
    EXPECT_EQ(Decode(SCARD_IOCTL_LISTREADERSW,
                     Ndr().u32(0).u32(uint32_t(unterminated.size())).u32(R0).array(unterminated), &reply),
              -2);
    EXPECT_EQ(Decode(SCARD_IOCTL_LISTREADERSW, Ndr().u32(0).u32(6).u32(R0).array(names), &reply), -2)
        << "count differs from cBytes";
    // No bytes and a null pointer is a valid empty list, and the record's name pointer stays null.
    ASSERT_EQ(Decode(SCARD_IOCTL_LISTREADERSW, Ndr().u32(0).u32(0).u32(0), &reply), 0);
    EXPECT_EQ(reply.As<SCardListReadersResult>().names[0], nullptr);

    Bytes atr(32, 0x3B);
    // In a status reply the ATR sits inline as 32 bytes followed by its used length, and the names
    // come last.
    ASSERT_EQ(
        Decode(SCARD_IOCTL_STATUSW,
               Ndr().u32(0).u32(uint32_t(names.size())).u32(R0).u32(6).u32(2).raw(atr).u32(11).array(names), &reply),
        0);
    auto& status = reply.As<SCardStatusResult>();
    EXPECT_EQ(reply.cbRecord, 64u);
    EXPECT_EQ(status.dwState, 6u);
    EXPECT_EQ(status.cbAtr, 11u);
    EXPECT_EQ(std::string(status.readerNames, 5), std::string("A\0B\0\0", 5));
    // A used length of 33 is one more than the 32 bytes of the field.
    EXPECT_EQ(Decode(SCARD_IOCTL_STATUSW, Ndr().u32(0).u32(0).u32(0).u32(6).u32(2).raw(atr).u32(33), &reply), -2);
}

TEST(ScardNdr, GetStatusChangeReaderStates) {
    Bytes atr(36);
    // Every byte differs, so a shifted or truncated copy would show.
    for (size_t i = 0; i < atr.size(); i++) atr[i] = uint8_t(i + 1);
    SCardReply reply;
    ASSERT_EQ(
        Decode(SCARD_IOCTL_GETSTATUSCHANGEW,
               Ndr().u32(0).u32(2).u32(R0).u32(2).u32(1).u32(0x22).u32(20).raw(atr).u32(3).u32(0x122).u32(36).raw(atr),
               &reply),
        0);
    auto& res = reply.As<SCardGetStatusChangeResult>();
    EXPECT_EQ(reply.cbRecord, 488u);
    ASSERT_EQ(res.cReaders, 2u);
    EXPECT_EQ(res.readers[0].dwEventState, 0x22u);
    EXPECT_EQ(res.readers[0].cbAtr, 20u);
    Bytes first(atr.begin(), atr.begin() + 20);
    // The wire carries all 36 bytes but declares 20 used, and the decoder must zero the other 16
    // instead of passing them on.
    first.resize(36);
    EXPECT_EQ(Bytes(res.readers[0].atr, res.readers[0].atr + 36), first);
    EXPECT_EQ(res.readers[1].dwCurrentState, 3u);
    EXPECT_EQ(Bytes(res.readers[1].atr, res.readers[1].atr + 36), atr);

    // Both counts agree and all the data is there, so only the number of readers can cause the
    // refusal.
    Ndr eleven = Ndr().u32(0).u32(11).u32(R0).u32(11);
    for (int i = 0; i < 11; i++) eleven.u32(0).u32(0).u32(0).raw(atr);
    EXPECT_EQ(Decode(SCARD_IOCTL_GETSTATUSCHANGEW, eleven, &reply), -2);
    EXPECT_EQ(
        Decode(SCARD_IOCTL_GETSTATUSCHANGEW, Ndr().u32(0).u32(1).u32(R0).u32(2).u32(0).u32(0).u32(0).raw(atr), &reply),
        -2)
        << "array count differs";
    EXPECT_EQ(
        Decode(SCARD_IOCTL_GETSTATUSCHANGEW, Ndr().u32(0).u32(1).u32(R0).u32(1).u32(0).u32(0).u32(37).raw(atr), &reply),
        -2)
        << "ATR of 37 bytes";
    EXPECT_EQ(Decode(SCARD_IOCTL_GETSTATUSCHANGEW, Ndr().u32(0).u32(1).u32(R0).u32(1).u32(0).u32(0).u32(4), &reply), -2)
        << "reader state cut short";
}

TEST(ScardNdr, ContextsAndHandles) {
    SCardReply reply;
    ASSERT_EQ(Decode(SCARD_IOCTL_ESTABLISHCONTEXT, Ndr().u32(0).u32(4).u32(R0).array(kCtx), &reply), 0);
    EXPECT_EQ(reply.cbRecord, 24u);
    EXPECT_EQ(reply.As<SCardEstablishContextResult>().context.cb, 4u);
    EXPECT_EQ(Decode(SCARD_IOCTL_ESTABLISHCONTEXT, Ndr().u32(0).u32(0).u32(0), &reply), -2) << "context pointer absent";
    // The outer length says 4 while the array holds 3, and the two must agree.
    EXPECT_EQ(Decode(SCARD_IOCTL_ESTABLISHCONTEXT, Ndr().u32(0).u32(4).u32(R0).array({1, 2, 3}), &reply), -2);

    // Five bytes are padded to 8 on the wire, so the handle is found only if the decoder skips the
    // 3 padding bytes.
    const Bytes ctx5 = {1, 2, 3, 4, 5};
    ASSERT_EQ(Decode(SCARD_IOCTL_CONNECTW, Ndr().u32(0).u32(5).u32(R0).u32(8).u32(R1).u32(2).array(ctx5).array(kHandle),
                     &reply),
              0);
    auto& conn = reply.As<SCardConnectResult>();
    EXPECT_EQ(reply.cbRecord, 48u);
    EXPECT_EQ(Bytes(conn.handle.context.bytes, conn.handle.context.bytes + conn.handle.context.cb), ctx5);
    EXPECT_EQ(Bytes(conn.handle.bytes, conn.handle.bytes + conn.handle.cb), kHandle);
    EXPECT_EQ(conn.dwActiveProtocol, 2u);

    // One byte over the 16 an identifier can hold.
    Bytes ctx17(17, 1);
    EXPECT_EQ(Decode(SCARD_IOCTL_CONNECTW,
                     Ndr().u32(0).u32(17).u32(R0).u32(8).u32(R1).u32(2).array(ctx17).array(kHandle), &reply),
              -2);
    // Three bytes is a length that neither array in the reply has, so finding it in the result
    // shows that the call's context was used.
    SCardContext call = Ctx({7, 7, 7});
    ASSERT_EQ(Decode(SCARD_IOCTL_CONNECTW, Ndr().u32(0).u32(0).u32(R0).u32(8).u32(R1).u32(1).array({}).array(kHandle),
                     &reply, &call),
              0);
    EXPECT_EQ(reply.As<SCardConnectResult>().handle.context.cb, 3u) << "an empty context is the call context";

    Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
    ASSERT_EQ(Decode(SCARD_IOCTL_STATE, Ndr().u32(0).u32(6).u32(2).u32(5).u32(R0).array(atr), &reply), 0);
    EXPECT_EQ(reply.As<SCardStateResult>().cbAtr, 5u);
    // The declared ATR length of 4 contradicts the array's 5.
    EXPECT_EQ(Decode(SCARD_IOCTL_STATE, Ndr().u32(0).u32(6).u32(2).u32(4).u32(R0).array(atr), &reply), -2);
}

TEST(ScardNdr, DataReplies) {
    SCardReply reply;
    const Bytes data = {0x90, 0x00};
    // The body goes on with the PCI's fixed fields, then the received data, and the PCI's extra
    // bytes come last.
    ASSERT_EQ(Decode(SCARD_IOCTL_TRANSMIT,
                     Ndr().u32(0).u32(R0).u32(2).u32(R1).u32(2).u32(3).u32(R2).array(data).array({7, 8, 9}), &reply),
              0);
    auto& tx = reply.As<SCardTransmitResult>();
    EXPECT_EQ(reply.cbRecord, 1048u);
    EXPECT_EQ(tx.pciProtocol, 2u);
    // As in the call, the length includes the 8-byte head: 8 + 3.
    EXPECT_EQ(tx.pciLength, 11u);
    EXPECT_EQ(Bytes(tx.pciExtra, tx.pciExtra + 3), (Bytes{7, 8, 9}));
    EXPECT_EQ(Bytes(tx.recv, tx.recv + tx.cbRecv), data);
    EXPECT_EQ(Decode(SCARD_IOCTL_TRANSMIT, Ndr().u32(0).u32(0).u32(3).u32(R0).array(data), &reply), -2)
        << "received count differs from cbRecvLength";
    // The extra length of 1025 is one above what a PCI length of 1032 allows after its 8-byte
    // head.
    EXPECT_EQ(Decode(SCARD_IOCTL_TRANSMIT, Ndr().u32(0).u32(R0).u32(0).u32(0).u32(2).u32(1025).u32(R1), &reply), -2);

    for (uint32_t ioctl : {SCARD_IOCTL_CONTROL, SCARD_IOCTL_GETATTRIB}) {
        ASSERT_EQ(Decode(ioctl, Ndr().u32(0).u32(2).u32(R0).array(data), &reply), 0);
        auto& res = reply.As<SCardDataResult>();
        EXPECT_EQ(Bytes(res.data, res.data + res.cb), data);
        ASSERT_EQ(Decode(ioctl, Ndr().u32(0).u32(2).u32(0), &reply), 0);
        EXPECT_EQ(reply.As<SCardDataResult>().cb, 0u) << "an absent pointer gives no data";
        // The length says 3 while the array holds 2.
        EXPECT_EQ(Decode(ioctl, Ndr().u32(0).u32(3).u32(R0).array(data), &reply), -2);
    }
}

// The body holds nothing but the return code, so decoding must stop there and not look for the
// fields of a successful reply.
TEST(ScardNdr, ANonZeroReturnCodeEndsDecoding) {
    const uint32_t kRemoved = 0x80100069;
    for (uint32_t ioctl : {SCARD_IOCTL_ESTABLISHCONTEXT, SCARD_IOCTL_LISTREADERSW, SCARD_IOCTL_GETSTATUSCHANGEW,
                           SCARD_IOCTL_CONNECTW, SCARD_IOCTL_STATUSW, SCARD_IOCTL_TRANSMIT, SCARD_IOCTL_CONTROL}) {
        SCOPED_TRACE(ioctl);
        SCardReply reply;
        // Decoding itself succeeds; the failure reported by the client travels in the record's
        // ReturnCode.
        ASSERT_EQ(Decode(ioctl, Ndr().u32(kRemoved), &reply), 0);
        EXPECT_EQ(uint32_t(reply.As<SCardReturnResult>().ReturnCode), kRemoved);
        // Past the 4-byte return code the whole record must be zero, so the host never sees
        // leftover lengths or pointers.
        EXPECT_TRUE(std::all_of(reply.record + 4, reply.record + reply.cbRecord, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(reply.owned.empty());
    }
}

TEST(ScardNdr, TextConversions) {
    std::vector<uint16_t> wide;
    ASSERT_EQ(scardUtf8ToUtf16("Ä€", &wide), 0);
    // The two characters take 2 and 3 bytes in UTF-8 but one unit each in UTF-16, and the closing
    // zero is part of the result.
    EXPECT_EQ(wide, (std::vector<uint16_t>{0xC4, 0x20AC, 0}));
    EXPECT_EQ(scardUtf8ToUtf16(nullptr, &wide), -2);
    std::vector<uint8_t> out;
    EXPECT_EQ(scardUtf16ToUtf8(nullptr, 4, &out), -2);
    Bytes empty = {0, 0};
    ASSERT_EQ(scardUtf16ToUtf8(empty.data(), empty.size(), &out), 0);
    EXPECT_EQ(out, Bytes{0});
    // The unit 0xD800 opens a surrogate pair but a zero follows it. The text ends in two zero
    // characters, so a missing terminator is not the reason for the refusal.
    Bytes loneSurrogate = {0x00, 0xD8, 0, 0, 0, 0};
    EXPECT_EQ(scardUtf16ToUtf8(loneSurrogate.data(), loneSurrogate.size(), &out), -2);
}
