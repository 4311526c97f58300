/*
 * Reads the JSON manifest that lists an image's chunks, and tests bytes against one chunk.
 * parse_chunk_manifest feeds the text through ManifestReader, whose callbacks all end in scalar,
 * open or close; these use the nesting depth to send a value to a member or to the current chunk
 * entry. Finished entries are appended in order, and a running sum gives each chunk its offset.
 * finish comes after the parse, and the order of its checks decides which fault is reported.
 * chunk_matches stands apart and needs only a chunk and its bytes.
 */
#include "updates/image_delta/chunks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "util/text.hpp"

namespace velto {

namespace {

using json = nlohmann::json;

// The order has to match kMemberNames and the array form of the manifest, because positions in
// both are cast straight to Member.
enum class Member { V, Algo, Size, Sha256, Chunks, Ignored };
constexpr std::string_view kMemberNames[] = {"v", "algo", "size", "sha256", "chunks"};
constexpr std::size_t kMembers = std::size(kMemberNames);

// One element of a chunk entry as far as the checks need it.
struct Element {
  // Other stands for null, booleans, floats, negative numbers and nested containers, none of which
  // is valid in a position that gets checked.
  enum Kind { Unsigned, String, Other } kind = Other;
  std::uint64_t number = 0;
  std::string text;  // kept for the hash position only
};

// Smallest text of a valid entry: [1,"<64 digits>"] and a comma. Bounds the number
// of chunks a body of a given size can hold, so the table is allocated once.
constexpr std::size_t kMinEntryText = 70;

// Streams the manifest into the chunk table. Structural faults (anything that is not
// the five members with their types) stop the parse; a faulty chunk entry is only
// remembered, because a later syntax error still takes precedence over it.
class ManifestReader : public nlohmann::json_sax<json> {
 public:
  explicit ManifestReader(std::size_t text_size) {
    // A text of 7,000 bytes reserves 7000 / 70 + 1 = 101 chunks.
    out_.chunks.reserve(std::min<std::size_t>(text_size / kMinEntryText + 1, kMaxChunkCount));
  }

  bool null() override { return scalar(Element{}); }
  bool boolean(bool) override { return scalar(Element{}); }
  bool number_integer(number_integer_t n) override {
    return scalar(n >= 0 ? Element{Element::Unsigned, std::uint64_t(n), {}} : Element{});
  }
  bool number_unsigned(number_unsigned_t n) override { return scalar(Element{Element::Unsigned, n, {}}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Element{}); }
  bool string(string_t& s) override { return scalar(Element{Element::String, 0, std::move(s)}); }
  bool binary(binary_t&) override { return scalar(Element{}); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Only names at depth 1 matter; those inside a skipped value are passed over. Unknown names are
  // accepted, even repeated, and their values ignored.
  bool key(string_t& name) override {
    if (skip_) return true;
    auto it = std::find(std::begin(kMemberNames), std::end(kMemberNames), name);
    member_ = it == std::end(kMemberNames) ? Member::Ignored : Member(it - std::begin(kMemberNames));
    if (member_ == Member::Ignored) return true;
    if (seen_[std::size_t(member_)]) return structure("duplicate member `" + name + "`");
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error_) error_ = ex.what();
    return false;
  }

  // Moves the result out of the reader, so it can be called only once.
  Result<ChunkManifest> finish() && {
    auto bad = [](std::string_view text) { return fail(std::string(text)); };
    if (error_) return fail("分块清单解析失败：" + *error_);
    if (v_ != 1 || algo_ != "sha256") return bad("不认识的分块清单版本");
    auto whole = decode_hex(sha256_);
    if (sha256_.size() != 64 || !whole) return bad("分块清单里的整包哈希不对");
    if (entries_ < 1 || entries_ > kMaxChunkCount) return bad("分块清单块数不合理");
    if (chunk_error_) return bad(*chunk_error_);
    // offset_ now holds the sum of all lengths. The test makes sense only after chunk_error_ is
    // ruled out, since adding stops at the first faulty entry.
    if (offset_ != out_.size) return bad("块长度之和和文件大小对不上");
    out_.sha256 = ascii_lower(sha256_);
    return std::move(out_);
  }

 private:
  // Depth 1 holds the members, 2 the chunk entries, 3 an entry's elements.
  bool scalar(Element e) {
    if (skip_) return true;
    switch (depth_) {
      case 0:
        return structure("the manifest is neither an object nor an array");
      case 1:
        return member_value(std::move(e));
      case 2:
        return structure("a chunk entry is not an array");
      default:
        return element(std::move(e));
    }
  }

  bool open(bool array) {
    // Inside a skipped value only the depth is tracked, so that close can find its end.
    if (skip_) return ++depth_, true;
    switch (depth_) {
      case 0:
        top_array_ = array;
        depth_ = 1;
        return true;
      case 1:
        if (!top_array_ && member_ == Member::Ignored) return skip();
        if (!begin_member()) return false;
        // chunks is the one member that may hold a container, and it must be an array.
        if (member_ != Member::Chunks || !array) return wrong_type();
        depth_ = 2;
        return true;
      case 2:
        if (!array) return structure("a chunk entry is not an array");
        depth_ = 3;
        elements_ = 0;
        return true;
      default:
        // A container inside an entry counts as one element of kind Other and its contents are
        // skipped. The entry is then judged as a whole when it closes.
        element(Element{});
        return skip();
    }
  }

  bool close() {
    if (skip_) {
      // Skipping a value at depth 1 stores base 1 and moves to depth 2. A container nested in it
      // goes to 3, and only the close that returns to 1 ends the skip.
      if (--depth_ == skip_base_) {
        skip_ = false;
        if (depth_ == 1) ++index_;
      }
      return true;
    }
    switch (depth_) {
      case 3:
        depth_ = 2;
        end_entry();
        return true;
      case 2:
        depth_ = 1;
        ++index_;
        return true;
      default:
        depth_ = 0;
        // The object form needs no count, because key refuses duplicates and the loop below finds
        // what is missing.
        if (top_array_ && index_ != kMembers)
          return structure("the array has " + std::to_string(index_) + " values, not 5");
        for (std::size_t i = 0; i < kMembers; ++i)
          if (!seen_[i]) return structure("missing member `" + std::string(kMemberNames[i]) + "`");
        return true;
    }
  }

  bool skip() {
    skip_ = true;
    skip_base_ = depth_++;
    return true;
  }

  // Works out which member the value at depth 1 is for, and marks it seen.
  bool begin_member() {
    // In the array form the position names the member: the value at index 2 is the size.
    if (top_array_) {
      if (index_ >= kMembers) return structure("the array has more than 5 values");
      member_ = Member(index_);
    }
    seen_[std::size_t(member_)] = true;
    return true;
  }

  bool member_value(Element e) {
    if (!top_array_ && member_ == Member::Ignored) return true;
    if (!begin_member()) return false;
    // Counts scalar members here; the chunks array is counted when it closes.
    ++index_;
    switch (member_) {
      case Member::V:
        if (e.kind != Element::Unsigned || e.number > std::numeric_limits<std::uint32_t>::max()) return wrong_type();
        v_ = std::uint32_t(e.number);
        return true;
      case Member::Size:
        if (e.kind != Element::Unsigned) return wrong_type();
        out_.size = e.number;
        return true;
      case Member::Algo:
      case Member::Sha256:
        if (e.kind != Element::String) return wrong_type();
        (member_ == Member::Algo ? algo_ : sha256_) = std::move(e.text);
        return true;
      default:
        return wrong_type();
    }
  }

  bool element(Element e) {
    // Keeps the first four elements but counts them all, so take_entry can refuse an entry of five
    // by its count.
    if (elements_ < std::size(entry_)) entry_[elements_] = std::move(e);
    ++elements_;
    return true;
  }

  // Checks one finished entry and appends its chunk. After the first faulty entry,
  // or past the count limit, entries are only counted.
  void end_entry() {
    ++entries_;
    if (chunk_error_ || entries_ > kMaxChunkCount) return;
    if (auto why = take_entry()) chunk_error_ = std::string(*why);
  }

  // Returns the reason an entry is refused, or nothing once its chunk is appended. The slots of
  // entry_ are reused and may hold an earlier entry's values, so elements_ is tested before a slot
  // is relied on.
  std::optional<std::string_view> take_entry() {
    const Element& len = entry_[0];
    if (elements_ < 1 || len.kind != Element::Unsigned || len.number == 0 || len.number > kMaxChunkLength)
      return "块长度不对";
    Chunk c;
    c.length = len.number;
    auto hash = decode_hex(elements_ >= 2 && entry_[1].kind == Element::String ? entry_[1].text : std::string());
    if (!hash) return "块哈希不是十六进制";
    if (hash->size() != c.hash.size()) return "块哈希长度不对";
    std::memcpy(c.hash.data(), hash->data(), c.hash.size());
    // Four elements describe a grain: chunk length, hash, lba and payload length. Two describe a
    // plain chunk, whose hash covers all its bytes.
    if (elements_ == 4) {
      if (entry_[2].kind != Element::Unsigned) return "粒 lba 不对";
      const Element& gl = entry_[3];
      if (gl.kind != Element::Unsigned || gl.number < 1 || gl.number > std::numeric_limits<std::uint32_t>::max())
        return "粒长度不对";
      c.grain = true;
      c.lba = entry_[2].number;
      c.grain_len = std::uint32_t(gl.number);
      if (grain_chunk_length(c.grain_len) != c.length) return "粒长度和块长度对不上";
    } else if (elements_ != 2) {
      return "块条目格式不对";
    }
    c.offset = offset_;
    // Lengths 100, 50 and 30 give offsets 0, 100 and 150 and leave the sum at 180, which finish
    // compares with the size. A wrapped sum could match a small size by accident, so overflow is
    // refused.
    if (__builtin_add_overflow(offset_, c.length, &offset_)) return "块长度溢出";
    out_.chunks.push_back(c);
    return std::nullopt;
  }

  bool wrong_type() {
    return structure("member `" + std::string(kMemberNames[std::size_t(member_)]) + "` has the wrong type");
  }
  bool structure(std::string why) {
    // Keeps the first reason; returning false makes the parser stop.
    if (!error_) error_ = std::move(why);
    return false;
  }

  ChunkManifest out_;
  std::optional<std::string> error_, chunk_error_;
  int depth_ = 0, skip_base_ = 0;
  bool skip_ = false, top_array_ = false;
  Member member_ = Member::Ignored;
  std::size_t index_ = 0;  // members read so far (array form)
  bool seen_[kMembers] = {};
  std::uint32_t v_ = 0;
  std::string algo_, sha256_;
  Element entry_[4];
  std::size_t elements_ = 0;
  std::uint64_t entries_ = 0, offset_ = 0;
};

bool sha256_is(std::string_view bytes, const std::array<unsigned char, 32>& hash) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failure of the digest call counts as a mismatch.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != hash.size()) return false;
  return std::memcmp(md, hash.data(), hash.size()) == 0;
}

template <typename T>
T read_le(std::string_view bytes, std::size_t at) {
  T v = 0;
  // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended. Bytes 00 02
  // read as 2 << 8 = 512.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

}  // namespace

Result<ChunkManifest> parse_chunk_manifest(std::string_view text) {
  ManifestReader reader(text.size());
  // The returned flag can be ignored, because each callback that stops the parse records its
  // reason in error_, which finish checks first.
  json::sax_parse(text.begin(), text.end(), &reader);
  return std::move(reader).finish();
}

bool chunk_matches(const Chunk& chunk, std::string_view bytes) {
  if (bytes.size() != chunk.length) return false;
  if (!chunk.grain) return sha256_is(bytes, chunk.hash);
  const std::size_t end = kGrainMarkerSize + chunk.grain_len;
  // Makes sure that marker and payload lie within bytes before they are read.
  if (end > bytes.size()) return false;
  if (read_le<std::uint64_t>(bytes, 0) != chunk.lba || read_le<std::uint32_t>(bytes, 8) != chunk.grain_len)
    return false;
  // A grain's hash covers only its payload, so the marker and the zero padding are compared
  // separately. Without that, a chunk with stray bytes after the payload would pass.
  if (!std::all_of(bytes.begin() + end, bytes.end(), [](char b) { return b == 0; })) return false;
  return sha256_is(bytes.substr(kGrainMarkerSize, chunk.grain_len), chunk.hash);
}

}  // namespace velto
