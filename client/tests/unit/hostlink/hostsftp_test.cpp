// The SFTP wire format, path resolution and the replies made from host data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "hostlink/hostsftp/replies.hpp"
#include "hostlink/hostsftp/server.hpp"
#include "hostlink/hostsftp/wire.hpp"

using namespace velto;
using namespace velto::sftp;

namespace {

std::string u32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}
std::string str(std::string_view s) { return u32(std::uint32_t(s.size())) + std::string(s); }
std::string body(PacketType t, std::uint32_t id, const std::string& rest) {
  return std::string(1, char(t)) + u32(id) + rest;
}

TEST(SftpWire, DecodesEachRequestKind) {
  auto open = decode_request(body(kOpen, 7, str("a b") + u32(kFlagWrite | kFlagCreat) + u32(0x4) + u32(0640)));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, kOpen);
  EXPECT_EQ(open->id, 7u);
  EXPECT_EQ(open->path, "a b");
  EXPECT_EQ(open->pflags, kFlagWrite | kFlagCreat);
  EXPECT_EQ(open->attrs.permissions, 0640u);

  auto write = decode_request(body(kWrite, 9, str("h1") + u32(1) + u32(2) + str("data")));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->offset, (1ull << 32) | 2);
  EXPECT_EQ(write->data, "data");

  auto rename = decode_request(body(kRename, 3, str("old") + str("new")));
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->path2, "new");

  // Extended attribute pairs are skipped; all other attribute fields are read.
  auto setstat = decode_request(body(kSetstat, 1,
                                     str("p") + u32(0x1 | 0x2 | 0x4 | 0x8 | 0x80000000u) + u32(0) + u32(5) + u32(10) +
                                         u32(20) + u32(0755) + u32(100) + u32(200) + u32(1) + str("k") + str("v")));
  ASSERT_TRUE(setstat);
  EXPECT_EQ(setstat->attrs, (Attrs{.size = 5, .uid = 10, .gid = 20, .permissions = 0755, .atime = 100, .mtime = 200}));

  // Extended requests: the arguments of the known extensions are read, those of others left.
  auto link = decode_request(body(kExtended, 4, str("hardlink@openssh.com") + str("a") + str("b")));
  ASSERT_TRUE(link);
  EXPECT_EQ((std::vector{link->extension, link->path, link->path2}),
            (std::vector<std::string>{"hardlink@openssh.com", "a", "b"}));
  auto fsync = decode_request(body(kExtended, 5, str("fsync@openssh.com") + str("h3")));
  ASSERT_TRUE(fsync);
  EXPECT_EQ(fsync->path, "h3");
  auto other = decode_request(body(kExtended, 6, str("copy-data") + "anything at all"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->extension, "copy-data");
  EXPECT_EQ(other->path, "");
}

TEST(SftpWire, RefusesWhatCannotBeDecoded) {
  const std::vector<std::string> bad = {
      "",                                                                     // no type
      std::string(1, char(kOpen)),                                            // no id
      body(kOpen, 1, u32(10) + "short"),                                      // string longer than the packet
      body(kRead, 1, str("h1") + u32(0)),                                     // offset cut short
      body(kStatusReply, 1, u32(0)),                                          // a reply, not a request
      body(PacketType(99), 1, ""),                                            // unknown type
      body(kSetstat, 1, str("p") + u32(0x80000000u) + u32(0xffffffffu)),      // extended count beyond the packet
      body(kExtended, 1, str("posix-rename@openssh.com") + str("only-one")),  // a known extension cut short
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_request(b)) << testing::PrintToString(b);
}

TEST(SftpWire, FramerSplitsPacketsAndStopsAtAnOversizeLength) {
  PacketFramer f;
  const std::string a = body(kStat, 1, str("x")), b = body(kStat, 2, str("y"));
  const std::string stream = u32(std::uint32_t(a.size())) + a + u32(std::uint32_t(b.size())) + b;
  for (char c : stream) f.feed(std::string_view(&c, 1));  // byte by byte
  EXPECT_EQ(f.next(), a);
  EXPECT_EQ(f.next(), b);
  EXPECT_FALSE(f.next());
  EXPECT_EQ(f.wanted(), 4u);

  PacketFramer limit;
  limit.feed(u32(kMaxPacket));
  EXPECT_FALSE(limit.next());
  EXPECT_FALSE(limit.oversize());  // exactly the limit is allowed
  EXPECT_EQ(limit.wanted(), kMaxPacket);

  PacketFramer over;
  over.feed(u32(kMaxPacket + 1) + "xxxx");
  EXPECT_FALSE(over.next());
  EXPECT_TRUE(over.oversize());
  over.feed(a);
  EXPECT_FALSE(over.next());
}

// Bytes read straight into the framer's room, in pieces of every size that cut
// packets anywhere, come out as the packets sent, and a write's data is its bytes
// however often the buffer moved or grew before its packet was whole.
TEST(SftpWire, FramerTakesPiecesReadIntoItsRoom) {
  std::vector<std::string> bodies;
  for (std::uint32_t id = 1; id <= 40; ++id) {
    const std::size_t size = id % 5 == 0 ? kMaxData : (id * 7919) % 40000;
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = char((i * 31 + id) & 0xff);
    bodies.push_back(body(kWrite, id, str("h1") + u32(0) + u32(id) + str(data)));
  }
  std::string stream;
  for (const auto& b : bodies) stream += u32(std::uint32_t(b.size())) + b;

  for (std::size_t room : {std::size_t(1), std::size_t(4095), std::size_t(65536), std::size_t(300000)}) {
    PacketFramer f;
    std::size_t at = 0, got = 0;
    while (at < stream.size()) {
      auto space = f.space(std::max(f.wanted(), room));
      const std::size_t n = std::min({space.size(), stream.size() - at, room});
      std::copy_n(stream.data() + at, n, space.data());
      f.commit(n);
      at += n;
      while (auto b = f.next()) {
        ASSERT_LT(got, bodies.size());
        ASSERT_EQ(*b, bodies[got]) << "room " << room << ", packet " << got;
        auto q = decode_request(*b);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->data, std::string_view(bodies[got]).substr(bodies[got].size() - q->data.size()));
        ++got;
      }
    }
    EXPECT_EQ(got, bodies.size()) << "room " << room;
  }
}

TEST(SftpWire, EncodesReplies) {
  const std::string pairs = str("posix-rename@openssh.com") + str("1") + str("statvfs@openssh.com") + str("2") +
                            str("fstatvfs@openssh.com") + str("2") + str("hardlink@openssh.com") + str("1") +
                            str("fsync@openssh.com") + str("1") + str("limits@openssh.com") + str("1");
  EXPECT_EQ(encode_version(), u32(std::uint32_t(5 + pairs.size())) + char(kVersionReply) + u32(3) + pairs);
  EXPECT_EQ(encode_numbers(9, {1, 1ull << 40}),
            u32(1 + 4 + 16) + char(kExtendedReply) + u32(9) + u32(0) + u32(1) + u32(1 << 8) + u32(0));
  EXPECT_EQ(encode_status(4, kEof, "Eof"),
            u32(1 + 4 + 4 + 7 + 9) + char(kStatusReply) + u32(4) + u32(1) + str("Eof") + str("en-US"));
  NameEntry e{"n", "ln", std::nullopt};
  EXPECT_EQ(encode_names(2, {e}),
            u32(1 + 4 + 4 + 5 + 6 + 4) + char(kNameReply) + u32(2) + u32(1) + str("n") + str("ln") + u32(0));
  EXPECT_EQ(encoded_size(e), 5u + 6u + 4u);
}

// Dots stay for the file system, which resolves ".." after the links before it.
TEST(SftpPaths, ResolveJoinsAndKeepsDotsAndBlanks) {
  const std::string base = "/Users/u/p";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", base},
      {".", base},
      {"a", "/Users/u/p/a"},
      {" notes.txt", "/Users/u/p/ notes.txt"},
      {"  ", "/Users/u/p/  "},
      {"lsub/../x", "/Users/u/p/lsub/../x"},
      {"/../../etc", "/../../etc"},
      {"/", "/"},
      {"f/", "/Users/u/p/f/"},
      {"./a", "/Users/u/p/./a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolve_sftp_path(base, in), want) << in;
  EXPECT_EQ(resolve_sftp_path("/base/", "x"), "/base/x");
}

TEST(SftpReplies, AttributesCarryTheRealFileType) {
  struct stat st{};
  st.st_size = 42;
  st.st_uid = 501;
  st.st_gid = 20;
  st.st_mtim.tv_sec = -1;  // before 1970: wraps
  st.st_atim.tv_sec = 5;
  const std::vector<std::pair<mode_t, std::uint32_t>> modes = {
      {S_IFREG | 0644, 0100644},  {S_IFDIR | 0755, 040755}, {S_IFLNK | 0777, 0120777},  {S_IFIFO | 0600, 010600},
      {S_IFSOCK | 0755, 0140755}, {S_IFCHR | 0666, 020666}, {S_IFREG | 04755, 0104755},
  };
  for (auto [mode, perm] : modes) {
    st.st_mode = mode;
    auto a = attrs_from_stat(st);
    EXPECT_EQ(a.permissions, perm);
    EXPECT_EQ(a.size, 42u);
    EXPECT_EQ(a.uid, 501u);
    EXPECT_EQ(a.mtime, 0xffffffffu);
    EXPECT_EQ(a.atime, 5u);
  }
}

TEST(SftpReplies, LongNames) {
  const Attrs dir{.size = 4096, .uid = 501, .gid = 20, .permissions = 040755, .atime = 0, .mtime = 1767604020};
  EXPECT_EQ(long_name("src", dir), "drwxr-xr-x 0 501 20 4096 Jan 05 2026 09:07 src");
  Attrs file = dir;
  file.permissions = 0100644;
  file.mtime = 0;
  EXPECT_EQ(long_name("a", file), "-rw-r--r-- 0 501 20 4096 Jan 01 1970 00:00 a");
  file.permissions = 0120777;
  EXPECT_EQ(long_name("l", file).substr(0, 10), "-rwxrwxrwx");
  file.permissions = 0140755;  // a socket is no folder although it shares the folder's bit
  EXPECT_EQ(long_name("s", file).substr(0, 10), "-rwxr-xr-x");
  file.permissions = 0104755;  // set-id bits are not shown
  EXPECT_EQ(long_name("x", file).substr(0, 10), "-rwxr-xr-x");
  EXPECT_EQ(long_name("none", std::nullopt), "---------- 0 0 0 0 Jan 01 1970 00:00 none");

  auto dot = dummy_entry(".");
  EXPECT_EQ(dot.long_name, "");
  EXPECT_EQ(dot.attrs->permissions, 040777u);
  EXPECT_EQ(dot.attrs->size, 0u);
}

TEST(SftpReplies, HostFailuresBecomeStatuses) {
  const std::vector<std::pair<int, std::uint32_t>> cases = {
      {ENOENT, kNoSuchFile}, {EACCES, kPermissionDenied}, {EPERM, kPermissionDenied}, {EEXIST, kFailure},
      {ENOSPC, kFailure},    {EISDIR, kFailure},          {ENOTDIR, kNoSuchFile},
  };
  for (auto [err, code] : cases) {
    auto s = sftp_log_error(Error::io_errno(err));
    EXPECT_EQ(s.code, code) << err;
    EXPECT_EQ(s.message, std::generic_category().message(err) + " (os error " + std::to_string(err) + ")");
  }
  EXPECT_EQ(status_of(kOk).message, "Ok");
  EXPECT_EQ(status_of(kOpUnsupported).message, "Operation unsupported");
  EXPECT_EQ(status_of(kBadMessage).message, "Bad message");
}

TEST(SftpReplies, StatvfsNumbersKeepTheFlagsThatTravel) {
  struct statvfs v{};
  v.f_bsize = 4096;
  v.f_blocks = 1000;
  v.f_bavail = 10;
  v.f_namemax = 255;
  v.f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
  const std::vector<std::uint64_t> want = {4096, 0, 1000, 0, 10, 0, 0, 0, 0, 3, 255};
  EXPECT_EQ(statvfs_numbers(v), want);
  v.f_flag = ST_NOSUID;
  EXPECT_EQ(statvfs_numbers(v)[9], 2u);
}

}  // namespace
