// libCorvRT: the runtime services the plug-in relies on, each against known answers.
#include "corvrt/corvrt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lowercase hex without separators, the form in which the expected digests are written.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Runs the variadic formatter and returns a string for easy comparison. Results beyond 1023
// characters would be cut.
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list va;
    va_start(va, f);
    CrtStrPrintfV(buf, sizeof buf, f, va);
    va_end(va);
    return buf;
}

// Redirects log output into text for the life of the object. The destructor restores output to
// stderr, so a later record cannot reach a dead object; since setting the writer takes the
// logger's lock, it also waits for a write in progress.
struct LogCapture {
    std::string text;
    LogCapture() { CrtLogSetWriter(&LogCapture::write, this); }
    ~LogCapture() { CrtLogSetWriter(nullptr, nullptr); }
    static void write(void* ctx, const char* line, size_t len) {
        static_cast<LogCapture*>(ctx)->text.append(line, len);
    }
};

}  // namespace

TEST(CorvRT, MemoryCountsLiveBlocksAndReallocKeepsData) {
    // Other code may hold blocks already, so the test compares against a starting count instead of
    // zero.
    int64_t before = CrtMemLiveBlocks();
    auto* p = static_cast<char*>(CrtMemAllocZTag(10, CRT_MEM_TAG));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[9], 0);
    // Nine letters and the terminator fill the block exactly.
    memcpy(p, "abcdefghi", 10);
    p = static_cast<char*>(CrtMemReallocTag(p, 4000, CRT_MEM_TAG));
    EXPECT_STREQ(p, "abcdefghi");
    void* d = CrtMemDupTag(p, 10, "other");
    // Two blocks, p and d: the reallocation moved or grew p without counting it again.
    EXPECT_EQ(CrtMemLiveBlocks(), before + 2);
    CrtMemFree(p);
    CrtMemFree(d);
    // Freeing null is allowed and must not lower the count.
    CrtMemFree(nullptr);
    EXPECT_EQ(CrtMemLiveBlocks(), before);
}

TEST(CorvRT, CritSectIsRecursiveAndTracksOwner) {
    CRTCRITSECT cs;
    ASSERT_EQ(CrtCritSectInitEx(&cs, 0, "test"), 0);
    EXPECT_TRUE(CrtCritSectIsInitialized(&cs));
    EXPECT_EQ(CrtCritSectLeave(&cs), CRT_E_NOT_OWNER);
    EXPECT_EQ(CrtCritSectEnter(&cs), 0);
    EXPECT_EQ(CrtCritSectEnter(&cs), 0);
    EXPECT_TRUE(CrtCritSectIsOwner(&cs));
    // Starts as true, so a false at the end proves that the thread ran and stored its answer.
    std::atomic<bool> otherOwns{true};
    // The thread uses this pair on the test's stack, so the wait below has to finish before the
    // test returns.
    std::pair<CRTCRITSECT*, std::atomic<bool>*> args(&cs, &otherOwns);
    CRTTHREAD t;
    ASSERT_EQ(CrtThreadCreate(
                  &t,
                  [](CRTTHREAD, void* u) {
                      auto* a = static_cast<std::pair<CRTCRITSECT*, std::atomic<bool>*>*>(u);
                      a->second->store(CrtCritSectIsOwner(a->first));
                      return 0;
                  },
                  &args, 0, 0, CRT_THREAD_FLAGS_WAITABLE, "probe"),
              0);
    ASSERT_EQ(CrtThreadWait(t, 5000, nullptr), 0);
    EXPECT_FALSE(otherOwns.load());
    // Entered twice, so the first leave only lowers the depth and the section stays owned.
    EXPECT_EQ(CrtCritSectLeave(&cs), 0);
    EXPECT_TRUE(CrtCritSectIsOwner(&cs));
    EXPECT_EQ(CrtCritSectLeave(&cs), 0);
    EXPECT_FALSE(CrtCritSectIsOwner(&cs));
    EXPECT_EQ(CrtCritSectDelete(&cs), 0);
    EXPECT_FALSE(CrtCritSectIsInitialized(&cs));
}

TEST(CorvRT, EventsAutoAndManualReset) {
    CRTSEMEVENT ev;
    ASSERT_EQ(CrtSemEventCreate(&ev), 0);
    // Nothing has signalled the event yet, so the wait has to run out.
    EXPECT_EQ(CrtSemEventWaitNoResume(ev, 10), CRT_E_TIMEOUT);
    CrtSemEventSignal(ev);
    EXPECT_EQ(CrtSemEventWaitNoResume(ev, 0), 0);
    EXPECT_EQ(CrtSemEventWaitNoResume(ev, 0), CRT_E_TIMEOUT);  // auto reset
    CrtSemEventDestroy(ev);

    CRTSEMEVENTMULTI m;
    ASSERT_EQ(CrtSemEventMultiCreate(&m), 0);
    CrtSemEventMultiSignal(m);
    EXPECT_EQ(CrtSemEventMultiWait(m, 0), 0);
    EXPECT_EQ(CrtSemEventMultiWait(m, 0), 0);  // stays signalled
    CrtSemEventMultiReset(m);
    EXPECT_EQ(CrtSemEventMultiWait(m, 5), CRT_E_TIMEOUT);
    CrtSemEventMultiDestroy(m);
}

TEST(CorvRT, ThreadsHaveNamesUserSignalAndResult) {
    struct Ctx {
        CRTSEMEVENT go;
        char name[16];
        bool selfMatches;
    } ctx{};
    CrtSemEventCreate(&ctx.go);
    CRTTHREAD t;
    // The thread records its name and its own handle, signals that it is ready, then blocks on go.
    // This gives the test a moment at which the thread is known to be alive.
    ASSERT_EQ(CrtThreadCreate(
                  &t,
                  [](CRTTHREAD self, void* u) {
                      auto* c = static_cast<Ctx*>(u);
                      pthread_getname_np(pthread_self(), c->name, sizeof c->name);
                      c->selfMatches = CrtThreadSelf() == self;
                      CrtThreadUserSignal(self);
                      CrtSemEventWaitNoResume(c->go, CRT_INDEFINITE_WAIT);
                      return 2011;
                  },
                  &ctx, 0, CRT_THREAD_TYPE_IO, CRT_THREAD_FLAGS_WAITABLE, "CRDP-IN"),
              0);
    // The signal comes after the thread has filled in name and selfMatches, so both can be read
    // once this returns.
    EXPECT_EQ(CrtThreadUserWait(t, 5000), 0);
    EXPECT_STREQ(ctx.name, "CRDP-IN");
    EXPECT_TRUE(ctx.selfMatches);
    // The thread is still blocked on go, so this must time out, and the handle must stay usable
    // for the second wait.
    EXPECT_EQ(CrtThreadWait(t, 20, nullptr), CRT_E_TIMEOUT);
    CrtSemEventSignal(ctx.go);
    int rc = 0;
    EXPECT_EQ(CrtThreadWait(t, 5000, &rc), 0);
    EXPECT_EQ(rc, 2011);
    // The test's own thread was not started by CrtThreadCreate, so it has no handle.
    EXPECT_EQ(CrtThreadSelf(), NIL_CRTTHREAD);
    CrtSemEventDestroy(ctx.go);
}

TEST(CorvRT, FormatExtensions) {
    // A known status prints its number and name, an unknown one just the number.
    EXPECT_EQ(fmt("rc = %Rrc", -40), "rc = -40 (timeout)");
    EXPECT_EQ(fmt("rc = %Rrc", 2010), "rc = 2010");
    // The case of the X selects the case of the hex digits.
    EXPECT_EQ(fmt("%RX64/%Rx64", uint64_t(0xABCDEF0123ull), uint64_t(255)), "ABCDEF0123/ff");
    EXPECT_EQ(fmt("0x%RX32/%08Rx32", uint32_t(0x10001), uint32_t(255)), "0x10001/000000ff");
    EXPECT_EQ(fmt("port %RU16 (%s).", 3389, "IPv4"), "port 3389 (IPv4).");
    // %RU8 keeps the low eight bits: 300 - 256 = 44. The 64-bit values check that arguments are
    // fetched at full width.
    EXPECT_EQ(fmt("%RU32 %RI32 %RU64 %RI64 %RU8", 4000000000u, -5, uint64_t(1) << 40, int64_t(-7), 300),
              "4000000000 -5 1099511627776 -7 44");
    EXPECT_EQ(fmt("%5d|%-4s|%.2f|%x|%lld|%zu|%%|%c", 42, "ab", 1.5, 255u, -3ll, size_t(9), 'z'),
              "   42|ab  |1.50|ff|-3|9|%|z");
    EXPECT_EQ(fmt("%s", static_cast<const char*>(nullptr)), "<NULL>");
    // 18 bytes make one full row of 16 and a short row of 2, whose text column must still line up.
    // A dash marks the middle of a row, and unprintable bytes show as dots.
    const uint8_t data[18] = {0x03, 0x00, 0x00, 0x0b, 'A', 'B', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(fmt("%.*Rhxd", 18, data),
              "0000: 03 00 00 0b 41 42 00 01-02 03 04 05 06 07 08 09 ....AB..........\n"
              "0010: 0a 0b                                           ..");
    char small[6];
    // Six bytes hold five characters and the terminator; the return value counts what was stored.
    EXPECT_EQ(CrtStrPrintf(small, sizeof small, "%s", "abcdefgh"), 5u);
    EXPECT_STREQ(small, "abcde");
}

TEST(CorvRT, LoggerGroupsFlagsAndRecordAssembly) {
    LogCapture cap;
    // Group 428 gets 0x100 and 0x10, all others nothing, so a group that is not listed tests the
    // "*" default.
    CrtLogSetGroupFlags("428=0x110,*=0");
    EXPECT_NE(CrtLogRelGetDefaultInstanceEx(428u << 16 | 0x10), nullptr);
    EXPECT_NE(CrtLogRelGetDefaultInstanceEx(428u << 16 | 0x100), nullptr);
    EXPECT_EQ(CrtLogRelGetDefaultInstanceEx(428u << 16 | 0x200), nullptr);
    EXPECT_EQ(CrtLogRelGetDefaultInstanceEx(1u << 16 | 0x10), nullptr);
    PCRTLOGGER l = CrtLogRelGetDefaultInstanceEx(428u << 16 | 0x10);
    // The trailing blank holds this text back until the next call completes the record.
    CrtLogLoggerEx(l, 0x10, 428, "CRDP: ");
    // Ends without a newline, yet the captured line must have one, because the logger adds it.
    CrtLogLoggerEx(l, 0x10, 428, "Connection opened (IPv%s): %d", "4", 0);
    CrtLogLoggerEx(l, 0x10, 428, "CRDP: ");
    CrtLogLoggerEx(l, 0x10, 428, "two\n");
    // A null logger makes the call check the flags itself; 0x200 is not in 0x110, so the text is
    // dropped.
    CrtLogLoggerEx(nullptr, 0x200, 428, "VHSTAT: hidden\n");
    EXPECT_NE(cap.text.find("CRDP: Connection opened (IPv4): 0\n"), std::string::npos) << cap.text;
    EXPECT_NE(cap.text.find("CRDP: two\n"), std::string::npos);
    EXPECT_EQ(cap.text.find("hidden"), std::string::npos);
    CrtLogSetGroupFlags("off");
    EXPECT_EQ(CrtLogRelGetDefaultInstanceEx(428u << 16 | 0x10), nullptr);
    // Goes back to the environment's settings, so that later tests do not inherit "off".
    CrtLogSetGroupFlags(nullptr);
}

TEST(CorvRT, StringsNumbersAndUtf16) {
    char buf[4];
    // Three letters and the terminator just fit; one letter more has to report the overflow.
    EXPECT_EQ(CrtStrCopy(buf, sizeof buf, "abc"), 0);
    EXPECT_EQ(CrtStrCopy(buf, sizeof buf, "abcd"), CRT_E_BUFFER_OVERFLOW);
    EXPECT_EQ(CrtStrICmp("IMAGE", "image"), 0);
    EXPECT_LT(CrtStrCmp(nullptr, ""), 0);

    struct {
        const char* text;
        int rc;
        uint32_t value;
    } cases[] = {{"3389", 0, 3389},
                 {"0x10", 0, 16},
                 {"4294967295", 0, UINT32_MAX},
                 {"4294967296", CRT_E_OUT_OF_RANGE, 0},
                 {"12a", CRT_E_TRAILING_CHARS, 0},
                 {"", CRT_E_NO_DIGITS, 0},
                 {"-1", CRT_E_NO_DIGITS, 0}};
    // Base 0 lets the prefix decide, so "0x10" reads as 16. The value is compared only on success,
    // because a failed parse leaves v alone.
    for (auto& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(CrtStrToUInt32Full(c.text, 0, &v), c.rc) << c.text;
        if (c.rc == 0) EXPECT_EQ(v, c.value) << c.text;
    }
    int64_t i64;
    // The lowest value has no positive counterpart, so the same digits must pass with a minus and
    // fail without one.
    EXPECT_EQ(CrtStrToInt64Full("-9223372036854775808", 10, &i64), 0);
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_EQ(CrtStrToInt64Full("9223372036854775808", 10, &i64), CRT_E_OUT_OF_RANGE);

    const char* text = "Grüße 𝄞 ok";
    uint16_t* w = nullptr;
    size_t cwc = 0;
    ASSERT_EQ(CrtStrToUtf16Ex(text, strlen(text), &w, &cwc), 0);
    // The reported length has to agree with the position of the terminator.
    EXPECT_EQ(cwc, CrtUtf16Len(w));
    // Five units for the first word, two for the clef, two for o and k and two blanks make 11.
    EXPECT_EQ(cwc, 11u);  // the clef is a surrogate pair
    char* back = nullptr;
    ASSERT_EQ(CrtUtf16ToUtf8Ex(w, cwc, &back, nullptr), 0);
    EXPECT_STREQ(back, text);
    CrtStrFree(back);
    CrtUtf16Free(w);
    // A high surrogate followed by an ordinary letter has no partner and must be refused.
    const uint16_t lone[] = {0xD800, 'a', 0};
    EXPECT_EQ(CrtUtf16ToUtf8Ex(lone, 2, &back, nullptr), CRT_E_INVALID_UTF16);
    EXPECT_EQ(CrtStrToUtf16Ex("\xC0\xAF", 2, &w, nullptr), CRT_E_INVALID_UTF8);  // overlong

    char* path = nullptr;
    // The base already ends in a slash, and the result must not contain two.
    ASSERT_EQ(CrtPathJoinA(&path, "/var/log/", "crdp.wav"), 0);
    EXPECT_STREQ(path, "/var/log/crdp.wav");
    CrtStrFree(path);
}

TEST(CorvRT, DigestsAgainstKnownVectors) {
    uint8_t md5[16];
    CrtMd5("abc", 3, md5);
    EXPECT_EQ(hex(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
    CRTMD5CONTEXT m;
    CrtMd5Init(&m);
    // Feeding the same text in two pieces must give the same digest as the single call.
    CrtMd5Update(&m, "a", 1);
    CrtMd5Update(&m, "bc", 2);
    CrtMd5Final(md5, &m);
    EXPECT_EQ(hex(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
    uint8_t sha[20];
    CRTSHA1CONTEXT s;
    CrtSha1Init(&s);
    CrtSha1Update(&s, "abc", 3);
    CrtSha1Final(&s, sha);
    EXPECT_EQ(hex(sha, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // "123456789" is the customary check input for CRCs. The split run below must reach the same
    // value.
    EXPECT_EQ(CrtCrc64("123456789", 9), 0x995DC9BBDF1939FAull);
    uint64_t crc = CrtCrc64Start();
    crc = CrtCrc64Process(crc, "1234", 4);
    crc = CrtCrc64Process(crc, "56789", 5);
    EXPECT_EQ(CrtCrc64Finish(crc), 0x995DC9BBDF1939FAull);
}

TEST(CorvRT, Rc4AgainstKnownVectorAndInPlace) {
    CRTCRRC4KEY k;
    CrtCrRc4SetKey(&k, 3, "Key");
    uint8_t out[9];
    CrtCrRc4(&k, 9, "Plaintext", out);
    EXPECT_EQ(hex(out, 9), "bbf316e8d940af0ad3");
    // The cipher's state moved on while encrypting, so the key is set again to restart the stream.
    // Decrypting is the same operation, here with the same buffer as input and output.
    CrtCrRc4SetKey(&k, 3, "Key");
    CrtCrRc4(&k, 9, out, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), "Plaintext");
}

TEST(CorvRT, RsaKeyAndModExpRoundTrip) {
    CRTCRKEY key = nullptr;
    ASSERT_EQ(CrtCrKeyCreateNewRsa(&key, 512, 65537), 0);
    CRTBIGNUM n = nullptr, d = nullptr, e = nullptr, m = nullptr, c = nullptr, back = nullptr;
    ASSERT_EQ(CrtCrKeyQueryRsaModulus(key, &n), 0);
    ASSERT_EQ(CrtCrKeyQueryRsaPrivateExponent(key, &d), 0);
    // 512 bits are 64 bytes.
    EXPECT_EQ(CrtBigNumByteWidth(n), 64u);
    // 65537 is 0x010001, most significant byte first, the same exponent the key was created with.
    const uint8_t exp[3] = {0x01, 0x00, 0x01};
    ASSERT_EQ(CrtBigNumInitBigEndian(&e, exp, 3), 0);
    // 32 bytes stay well below the 64-byte modulus. A message at or above the modulus would come
    // back reduced and would not match.
    uint8_t msg[32];
    CrtCrRandBytes(msg, sizeof msg);
    ASSERT_EQ(CrtBigNumInitLittleEndian(&m, msg, sizeof msg), 0);
    // Empty input creates numbers that only serve to receive the results.
    ASSERT_EQ(CrtBigNumInitBigEndian(&c, "", 0), 0);
    ASSERT_EQ(CrtBigNumInitBigEndian(&back, "", 0), 0);
    ASSERT_EQ(CrtBigNumModExp(c, m, e, n), 0);
    // Raising to e and then to d modulo n must give the message back.
    ASSERT_EQ(CrtBigNumModExp(back, c, d, n), 0);
    uint8_t out[32];
    ASSERT_EQ(CrtBigNumToBytesLittleEndian(back, out, sizeof out), 0);
    EXPECT_EQ(memcmp(out, msg, 32), 0);
    uint8_t tooSmall[8];
    EXPECT_EQ(CrtBigNumToBytesBigEndian(n, tooSmall, sizeof tooSmall), CRT_E_BUFFER_OVERFLOW);
    for (CRTBIGNUM b : {n, d, e, m, c, back}) CrtBigNumDestroy(b);
    CrtCrKeyRelease(key);
}

TEST(CorvRT, UuidIsVersion4Text) {
    CRTUUID u;
    ASSERT_EQ(CrtUuidCreate(&u), 0);
    char text[37];
    ASSERT_EQ(CrtUuidToStr(&u, text, sizeof text), 0);
    EXPECT_EQ(strlen(text), 36u);
    // Position 14 is the first digit after the second dash, the high half of byte 6, which holds
    // the version.
    EXPECT_EQ(text[14], '4');
    // Position 19 is the high half of byte 8. Its top two bits are fixed to 10, which leaves 8, 9,
    // a or b.
    EXPECT_TRUE(strchr("89ab", text[19]));
    // Room for the 36 characters but not for the terminator.
    char small[36];
    EXPECT_EQ(CrtUuidToStr(&u, small, sizeof small), CRT_E_BUFFER_OVERFLOW);
    CrtUuidClear(&u);
    CrtUuidToStr(&u, text, sizeof text);
    EXPECT_STREQ(text, "00000000-0000-0000-0000-000000000000");
}

TEST(CorvRT, SimpleHeapAllocatesFreesAndMerges) {
    std::vector<uint8_t> mem(64 * 1024);
    CRTHEAPSIMPLE heap;
    // The odd offset hands the heap a misaligned start, yet the blocks must still be aligned to 16
    // bytes.
    ASSERT_EQ(CrtHeapSimpleInit(&heap, mem.data() + 3, mem.size() - 3), 0);
    size_t empty = CrtHeapSimpleFreeBytes(heap);
    std::vector<void*> blocks;
    for (size_t cb : {100, 5000, 1, 64, 20000}) {
        void* p = CrtHeapSimpleAlloc(heap, cb, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // Writes every byte of the block, so blocks that overlapped each other or the heap's own
        // data would upset the later frees.
        memset(p, 0xAB, cb);
        blocks.push_back(p);
    }
    void* aligned = CrtHeapSimpleAlloc(heap, 10, 256);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
    // The blocks above take 25165 bytes of the 65533, so 60000 can no longer fit and null is
    // expected.
    EXPECT_EQ(CrtHeapSimpleAlloc(heap, 60000, 0), nullptr);
    // Freed out of order, so that blocks are returned both beside used neighbours and beside free
    // ones.
    CrtHeapSimpleFree(heap, blocks[1]);
    CrtHeapSimpleFree(heap, blocks[3]);
    CrtHeapSimpleFree(heap, blocks[0]);
    CrtHeapSimpleFree(heap, aligned);
    CrtHeapSimpleFree(heap, blocks[4]);
    CrtHeapSimpleFree(heap, blocks[2]);
    EXPECT_EQ(CrtHeapSimpleFreeBytes(heap), empty);
    EXPECT_NE(CrtHeapSimpleAlloc(heap, empty - 64, 0), nullptr);  // all merged back into one block
}

TEST(CorvRT, BitFirstClear) {
    uint32_t bits[3] = {UINT32_MAX, 0xFFFFFFF7u, 0};
    // The first word is full and 0xFFFFFFF7 has only bit 3 clear, so the answer is 32 + 3 = 35.
    EXPECT_EQ(CrtBitFirstClear(bits, 96), 35);
    bits[1] = UINT32_MAX;
    EXPECT_EQ(CrtBitFirstClear(bits, 64), -1);
    // The limit need not be a multiple of 32: 70 reaches into the third word, whose first bit is
    // 64.
    EXPECT_EQ(CrtBitFirstClear(bits, 70), 64);
    uint32_t partial = 0x7;
    // Bit 3 is clear but lies beyond the limit of 3, so it must not be reported.
    EXPECT_EQ(CrtBitFirstClear(&partial, 3), -1);
}
