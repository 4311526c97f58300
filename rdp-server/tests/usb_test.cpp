// The USB channel: host requests are framed for the client only once the connection
// is ready, a block request carries the block it points to, and client replies reach
// the host's callback as code and rest.
#include "protocol.h"
#include "usb.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace {

constexpr uint16_t kUsbChannel = 1004;

}  // namespace

TEST(Usb, RequestsAfterActivationOnly) {
    Session s;
    Bytes blocks = pkt::cat({Session::defaultBlocks(), pkt::networkData({"crdpusb"})});
    ASSERT_EQ(s.Logon({}, blocks), 0);
    CRDPChannelUSB& usb = s.client.Protocol().Usb();
    const uint8_t early[3] = {1, 2, 3};
    size_t before = s.transport.sent.size();
    EXPECT_EQ(usb.SendRequest(early, sizeof early), 0);
    EXPECT_TRUE(s.ChannelSent(kUsbChannel, before).empty()) << "dropped before the connection is ready";
    ASSERT_EQ(s.Feed({pkt::sendData(pkt::confirmActive({})), pkt::sendData(pkt::fontList(3))}), 0);
    ASSERT_TRUE(usb.Active());

    // A block request: the first 20 bytes, then the 100-byte block, behind the length 120.
    Bytes block(100);
    for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i * 3);
    Bytes request(28);
    request[0] = 7;
    for (int i = 1; i < 16; i++) request[i] = uint8_t(i);
    crdpPutU32(&request[16], 100);
    uint64_t address = reinterpret_cast<uintptr_t>(block.data());
    crdpPutU32(&request[20], uint32_t(address)), crdpPutU32(&request[24], uint32_t(address >> 32));
    before = s.transport.sent.size();
    ASSERT_EQ(usb.SendRequest(request.data(), uint32_t(request.size())), 0);
    Bytes short7(27, 7);
    ASSERT_EQ(usb.SendRequest(short7.data(), uint32_t(short7.size())), 0);  // no room for the block: dropped
    std::vector<Bytes> sent = s.ChannelSent(kUsbChannel, before);
    ASSERT_EQ(sent.size(), 1u);
    Bytes length;
    pkt::put32(length, 120);
    EXPECT_EQ(sent[0], pkt::cat({length, Bytes(request.begin(), request.begin() + 20), block}));
}

TEST(Usb, RepliesReachTheHost) {
    Session s;
    ASSERT_EQ(s.Activate({}, pkt::cat({Session::defaultBlocks(), pkt::networkData({"crdpusb"})})), 0);
    CRDPChannelUSB& usb = s.client.Protocol().Usb();
    struct Case {
        Bytes message;
        bool reaches;
    };
    const Case cases[] = {
        {{1, 0, 0, 0, 9}, true},               // code alone: size 0
        {{3, 0, 0, 0, 10, 0xBB, 0xCC}, true},  // code and two bytes
        {{1, 0, 0, 0}, false},                 // 4 bytes or less
        {{9, 0, 0, 0, 11}, false},             // shorter than announced
    };
    for (const Case& c : cases) {
        size_t before = s.host.usb.size();
        EXPECT_EQ(usb.ProcessChannel(c.message.data(), uint32_t(c.message.size())), 0);
        EXPECT_EQ(s.host.usb.size() - before, c.reaches ? 1u : 0u);
    }
    ASSERT_EQ(s.host.usb.size(), 2u);
    EXPECT_EQ(s.host.usb[0], (std::pair<uint32_t, Bytes>{9, {}}));
    EXPECT_EQ(s.host.usb[1], (std::pair<uint32_t, Bytes>{10, {0xBB, 0xCC}}));
}
