// The SFTP version 3 wire format: framing of the byte stream into packets,
// decoding of the client's requests and encoding of the server's replies.
//
// Everything the peer sends is bounded before anything is allocated for it: a
// packet's length field may not exceed kMaxPacket, and every string inside a
// packet must fit in what is left of it. Pure functions and plain values; a
// PacketFramer belongs to one session. A write's bytes are not copied out of the
// packet: they stay where the stream put them until the framer takes more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::sftp {

inline constexpr std::uint32_t kMaxPacket = 262144;  // largest packet length accepted, and sent
// The most data one read returns or one write should carry: with its header the packet
// stays within kMaxPacket, which is also the most that common clients accept.
inline constexpr std::uint32_t kMaxData = kMaxPacket - 1024;
inline constexpr std::uint32_t kVersion = 3;

enum PacketType : std::uint8_t {
  kInit = 1,
  kVersionReply = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatusReply = 101,
  kHandleReply = 102,
  kDataReply = 103,
  kNameReply = 104,
  kAttrsReply = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// The extensions this server offers at init, each with its version.
inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com", kStatvfs = "statvfs@openssh.com",
                                  kFstatvfs = "fstatvfs@openssh.com", kHardlink = "hardlink@openssh.com",
                                  kFsync = "fsync@openssh.com", kLimits = "limits@openssh.com";

enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Open flags of an open request.
inline constexpr std::uint32_t kFlagRead = 0x01, kFlagWrite = 0x02, kFlagAppend = 0x04, kFlagCreat = 0x08,
                               kFlagTrunc = 0x10, kFlagExcl = 0x20;

// File attributes; every field optional. On the wire uid and gid travel together,
// and so do atime and mtime.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;
  bool operator==(const Attrs&) const = default;
};

// One decoded request. Fields that the type does not carry stay empty.
struct Request {
  PacketType type = kInit;
  std::uint32_t id = 0;   // for init: the client's version
  std::string extension;  // extended: the extension's name; its arguments go in path and path2
  std::string path;       // path, file name or handle
  std::string path2;      // rename, hardlink: new path; symlink: second path
  std::uint32_t pflags = 0;
  Attrs attrs;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::string_view data;  // write: its bytes, inside the body the request was decoded from
};

// A packet body (type byte onwards) as a request, or nothing when it cannot be
// decoded or is not a request. The request's data points into `body`.
std::optional<Request> decode_request(std::string_view body);

// Splits the stream into packet bodies. What arrives is either written straight
// into space() and then commit()ted, or copied in by feed(); next() gives the next
// complete body, which stays valid until the framer is given more. A length field
// above kMaxPacket makes oversize() true, after which the stream cannot be trusted
// and the framer gives nothing more.
class PacketFramer {
 public:
  void feed(std::string_view bytes);
  // Room for `n` more bytes at the end of the stream.
  std::span<char> space(std::size_t n);
  // The first `n` bytes of the last space() have arrived.
  void commit(std::size_t n);
  std::optional<std::string_view> next();
  bool oversize() const { return oversize_; }
  // Bytes still wanted to complete the packet being received (at least 1).
  std::size_t wanted() const;

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0, end_ = 0;  // the bytes received and not yet given out
  bool oversize_ = false;
};

struct NameEntry {
  std::string name;
  std::string long_name;
  std::optional<Attrs> attrs;  // nothing: sent with no attribute flags
};

// Reply packets, length field included.
std::string encode_version();  // with the extensions offered
std::string encode_status(std::uint32_t id, std::uint32_t code, std::string_view message);
std::string encode_handle(std::uint32_t id, std::string_view handle);
std::string encode_data(std::uint32_t id, std::string_view data);
std::string encode_names(std::uint32_t id, const std::vector<NameEntry>& names);
std::string encode_attrs(std::uint32_t id, const Attrs& attrs);
// An extended reply made of 64-bit numbers (statvfs, limits).
std::string encode_numbers(std::uint32_t id, const std::vector<std::uint64_t>& numbers);

// The encoded size of an entry inside a name reply.
std::size_t encoded_size(const NameEntry& entry);

}  // namespace velto::sftp
