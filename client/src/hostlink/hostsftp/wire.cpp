/*
 * Turns SFTP version 3 bytes into requests, and replies into bytes. Received bytes enter a
 * PacketFramer through feed(), or through space() and commit(); next() cuts out one body at a
 * time, and decode_request() runs a Reader over it. Replies are built by a Writer, which reserves
 * the length field first and fills it in at finish(). Integers are big-endian and strings carry a
 * 32-bit length. The views from next(), and a write request's data inside them, point into the
 * framer's buffer, so they must be used up before space() or feed() is called again.
 */
#include "hostlink/hostsftp/wire.hpp"

#include <algorithm>
#include <utility>

namespace velto::sftp {

namespace {

constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                        kAttrExtended = 0x80000000u;

// A checked reader over one packet body: every read that does not fit fails and
// leaves the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }

  std::uint8_t u8() {
    auto b = take(1);
    return b ? std::uint8_t((*b)[0]) : 0;
  }
  std::uint32_t u32() {
    auto b = take(4);
    if (!b) return 0;
    std::uint32_t v = 0;
    for (unsigned char c : *b) v = (v << 8) | c;
    return v;
  }
  std::uint64_t u64() {
    // The high half is read in a statement of its own: the operands of | have no fixed order of
    // evaluation, and the two halves must be read in wire order.
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string str() { return std::string(view()); }
  std::string_view view() {
    std::uint32_t n = u32();
    return take(n).value_or(std::string_view());
  }
  Attrs attrs() {
    Attrs a;
    std::uint32_t flags = u32();
    if (flags & kAttrSize) a.size = u64();
    if (flags & kAttrUidGid) {
      a.uid = u32();
      a.gid = u32();
    }
    if (flags & kAttrPermissions) a.permissions = u32();
    if (flags & kAttrTimes) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (flags & kAttrExtended) {
      // Each pair takes at least 8 bytes, so a false count runs out of packet.
      for (std::uint32_t n = u32(); ok_ && n > 0; --n) {
        skip_str();
        skip_str();
      }
    }
    return a;
  }

 private:
  std::optional<std::string_view> take(std::size_t n) {
    // pos_ never passes in_.size(), so the subtraction cannot wrap. With 10 bytes in the packet
    // and 6 of them read, a string claiming 5 fails because 4 < 5, and ok_ then fails each later
    // read too.
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return std::nullopt;
    }
    auto out = in_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  void skip_str() { take(u32()); }

  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(std::uint8_t type) {
    // Room for the length field, which is known only once finish() runs.
    out_.assign(4, '\0');
    u8(type);
  }
  Writer& u8(std::uint8_t v) {
    out_.push_back(char(v));
    return *this;
  }
  Writer& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(char((v >> s) & 0xff));
    return *this;
  }
  Writer& u64(std::uint64_t v) { return u32(std::uint32_t(v >> 32)).u32(std::uint32_t(v)); }
  Writer& str(std::string_view s) {
    u32(std::uint32_t(s.size()));
    out_.append(s);
    return *this;
  }
  Writer& attrs(const Attrs& a) {
    // A pair is flagged only when both halves are set, since its flag promises 8 bytes; a uid
    // without a gid is left out. attrs_size() repeats these conditions and must change together
    // with them.
    std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.uid && a.gid ? kAttrUidGid : 0) |
                          (a.permissions ? kAttrPermissions : 0) | (a.atime && a.mtime ? kAttrTimes : 0);
    u32(flags);
    if (flags & kAttrSize) u64(*a.size);
    if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
    if (flags & kAttrPermissions) u32(*a.permissions);
    if (flags & kAttrTimes) u32(*a.atime).u32(*a.mtime);
    return *this;
  }
  std::string finish() {
    // The length does not count its own 4 bytes. A handle reply with a 4-byte handle has 1 (type)
    // + 4 (id) + 4 (string length) + 4 = 13 here. The buffer is moved out below, so a Writer is
    // finished once.
    std::uint32_t n = std::uint32_t(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_[i] = char((n >> (24 - 8 * i)) & 0xff);
    return std::move(out_);
  }

 private:
  std::string out_;
};

std::size_t attrs_size(const std::optional<Attrs>& a) {
  if (!a) return 4;
  return 4 + (a->size ? 8 : 0) + (a->uid && a->gid ? 8 : 0) + (a->permissions ? 4 : 0) + (a->atime && a->mtime ? 8 : 0);
}

}  // namespace

std::optional<Request> decode_request(std::string_view body) {
  Reader r(body);
  Request q;
  std::uint8_t type = r.u8();
  q.id = r.u32();
  switch (type) {
    case kInit:  // extension pairs are ignored
      break;
    case kOpen:
      q.path = r.str();
      q.pflags = r.u32();
      q.attrs = r.attrs();
      break;
    case kClose:
    case kFstat:
    case kReaddir:
    case kLstat:
    case kStat:
    case kOpendir:
    case kRemove:
    case kRmdir:
    case kRealpath:
    case kReadlink:
      q.path = r.str();
      break;
    case kRead:
      q.path = r.str();
      q.offset = r.u64();
      q.length = r.u32();
      break;
    case kWrite:
      q.path = r.str();
      q.offset = r.u64();
      // A view, not a copy: the request must not outlive the body it was decoded from.
      q.data = r.view();
      break;
    case kSetstat:
    case kFsetstat:
    case kMkdir:
      q.path = r.str();
      q.attrs = r.attrs();
      break;
    case kRename:
    case kSymlink:
      q.path = r.str();
      q.path2 = r.str();
      break;
    case kExtended:
      q.extension = r.str();
      if (q.extension == kPosixRename || q.extension == kHardlink) {
        q.path = r.str();
        q.path2 = r.str();
      } else if (q.extension == kStatvfs || q.extension == kFstatvfs || q.extension == kFsync) {
        q.path = r.str();
      }  // limits has no arguments; the arguments of an unknown extension are not read
      break;
    default:
      // Reply types end here, and so does an empty body, for which u8() gives 0.
      return std::nullopt;
  }
  // A failed read leaves the reader failed, so this one check covers all the reads above. Bytes
  // left over after the known fields are not an error.
  if (!r.ok()) return std::nullopt;
  q.type = PacketType(type);
  return q;
}

void PacketFramer::feed(std::string_view bytes) {
  auto room = space(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  commit(bytes.size());
}

// Makes sure that `n` bytes fit behind end_ without counting them as received; commit() does that.
// Both ways of making room move or replace the bytes, which is what ends the life of earlier
// bodies.
std::span<char> PacketFramer::space(std::size_t n) {
  const std::size_t live = end_ - start_;
  if (capacity_ - end_ < n) {
    // The bytes not yet given out move to the front, into a larger buffer when
    // even that leaves too little room.
    if (capacity_ - live < n) {
      // Doubling keeps such copies rare; live + n wins when a single call needs more. With
      // capacity 100, 80 live bytes and 300 wanted, this is max(200, 380) = 380.
      const std::size_t grown = std::max(capacity_ * 2, live + n);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::copy_n(buf_.get() + start_, live, bigger.get());
      buf_ = std::move(bigger);
      capacity_ = grown;
    } else {
      // start_ is above 0 here, so the bytes move towards the front, and a forward copy is right
      // even where the two ranges overlap.
      std::copy_n(buf_.get() + start_, live, buf_.get());
    }
    start_ = 0;
    end_ = live;
  }
  return {buf_.get() + end_, n};
}

void PacketFramer::commit(std::size_t n) {
  // Once oversize, start_ and end_ stay at 0, so later input lands on the same room instead of
  // piling up.
  if (oversize_) return;
  end_ += n;
}

std::optional<std::string_view> PacketFramer::next() {
  if (oversize_ || end_ - start_ < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | std::uint8_t(buf_[start_ + i]);
  // Checked before waiting for the body, so the buffer never grows to suit a length that is going
  // to be refused.
  if (n > kMaxPacket) {
    oversize_ = true;
    start_ = end_ = 0;
    return std::nullopt;
  }
  // start_ has not moved, so the next call reads the same length field again with more bytes
  // behind it.
  if (end_ - start_ - 4 < n) return std::nullopt;
  std::string_view body(buf_.get() + start_ + 4, n);
  start_ += 4 + n;
  return body;
}

std::size_t PacketFramer::wanted() const {
  std::size_t have = end_ - start_;
  if (have < 4) return 4 - have;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | std::uint8_t(buf_[start_ + i]);
  // The result never follows a refused length; 1 is enough to let next() run and notice it.
  if (n > kMaxPacket) return 1;
  // With a length of 20 and 10 bytes received, 6 belong to the body and 14 are still wanted. A
  // packet already complete gives 1.
  return have - 4 < n ? n - (have - 4) : 1;
}

std::string encode_version() {
  Writer w(kVersionReply);
  w.u32(kVersion);
  for (auto [name, version] : {std::pair{kPosixRename, "1"},
                               {kStatvfs, "2"},
                               {kFstatvfs, "2"},
                               {kHardlink, "1"},
                               {kFsync, "1"},
                               {kLimits, "1"}})
    w.str(name).str(version);
  return w.finish();
}

std::string encode_status(std::uint32_t id, std::uint32_t code, std::string_view message) {
  return Writer(kStatusReply).u32(id).u32(code).str(message).str("en-US").finish();
}

std::string encode_handle(std::uint32_t id, std::string_view handle) {
  return Writer(kHandleReply).u32(id).str(handle).finish();
}

std::string encode_data(std::uint32_t id, std::string_view data) {
  return Writer(kDataReply).u32(id).str(data).finish();
}

std::string encode_names(std::uint32_t id, const std::vector<NameEntry>& names) {
  Writer w(kNameReply);
  w.u32(id).u32(std::uint32_t(names.size()));
  for (const auto& e : names) {
    w.str(e.name).str(e.long_name);
    w.attrs(e.attrs.value_or(Attrs{}));
  }
  return w.finish();
}

std::string encode_attrs(std::uint32_t id, const Attrs& attrs) {
  return Writer(kAttrsReply).u32(id).attrs(attrs).finish();
}

std::string encode_numbers(std::uint32_t id, const std::vector<std::uint64_t>& numbers) {
  Writer w(kExtendedReply);
  w.u32(id);
  for (auto n : numbers) w.u64(n);
  return w.finish();
}

// The 8 is the two string length fields. A 1-byte name with a 10-byte long name and no attributes
// takes 8 + 1 + 10 + 4 = 23, the 4 being the empty flags word that is still sent.
std::size_t encoded_size(const NameEntry& e) { return 8 + e.name.size() + e.long_name.size() + attrs_size(e.attrs); }

}  // namespace velto::sftp
