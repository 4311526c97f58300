// The release manifest reader, the signed release text and its strict check, the
// strict Base64 reader under it, and the version comparison.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "updates/autoupdate/manifest.hpp"
#include "util/base64.hpp"
#include "util/signing_key.hpp"

namespace velto {
namespace {

// Feeds literal replies and signatures to the release code and compares what comes back, down to
// the exact refusal texts. Signing tests build the text with signed_release_text, sign it with a
// Signer, encode it with b64 and hand it to verify_release_signature inside an Asset. Signer
// publishes its public key through an environment variable, which is state of the whole process,
// so it must be alive while a signature is expected to verify. The Base64 and version tests need
// no key and call their functions directly.
std::string b64(std::string_view raw) {
  // Three input bytes become four characters, rounded up, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra byte. A 32-byte key gives 4 * 11 + 1 = 45 bytes here; the call
  // returns 44 and the resize drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
  out.resize(n);
  return out;
}

// A fresh key pair whose public half the build trusts for the test's lifetime.
class Signer {
 public:
  // Generates an Ed25519 key and exports its raw public half as Base64 in the variable. The key
  // arrives in the raw pointer k and belongs to key_ from the reset on; k is only borrowed after
  // that.
  Signer() : key_(nullptr, EVP_PKEY_free) {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key_.reset(k);
    std::string pub(32, '\0');
    // In and out: the buffer's capacity going in, the bytes written coming out.
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
    setenv("VELTO_TEST_SIGNING_PUBKEY", b64(pub).c_str(), 1);
  }
  // Without this, later tests in the same process would still see a key whose private half is
  // gone.
  ~Signer() { unsetenv("VELTO_TEST_SIGNING_PUBKEY"); }

  // Returns the raw 64-byte signature, not Base64. Ed25519 does its own hashing, so the digest
  // argument stays null and the message goes through the one-shot EVP_DigestSign instead of update
  // calls.
  std::string sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return sig;
  }

 private:
  // The deleter is a plain function pointer, so the constructor has to pass EVP_PKEY_free
  // explicitly.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The digest is in capitals on purpose, so the signing tests also cover its conversion to small
// letters. No signature is set; each test adds its own.
Asset sample_asset() {
  Asset a;
  a.version = "0.3.0";
  a.url = "https://example.invalid/c.dmg";
  a.sha256 = "ABCDEF0123";
  a.size = 1234;
  a.arch = "arm64";
  a.build = "b7";
  return a;
}

TEST(ReleaseManifest, ReadsObjectAndArrayForms) {
  // The size is 2^64 - 1, the largest value the field holds; a detour through a double would round
  // it. Unknown members are ignored at each level, and a null signature reads as absent.
  auto m = parse_manifest(R"({"client": {"version": "1.2.3", "url": "u", "sha256": "s", "size": 18446744073709551615,
      "signature": null, "chunks": {"url": "cu", "sha256": "cs", "extra": 1}, "other": true}, "image": null, "x": 1})");
  ASSERT_TRUE(m) << m.error().full_text();
  EXPECT_FALSE(m->image);
  EXPECT_FALSE(m->corvane);
  ASSERT_TRUE(m->client);
  EXPECT_EQ(m->client->size, 18446744073709551615ull);
  EXPECT_EQ(m->client->arch, "");
  EXPECT_FALSE(m->client->signature);
  ASSERT_TRUE(m->client->chunks);
  EXPECT_EQ(m->client->chunks->sha256, "cs");

  // The array form goes by position: the second of the three slots is corvane, and within it
  // build, signature and notes follow arch in that order.
  auto arr = parse_manifest(R"([null, ["2", "u", "s", 5, "arm64", "b", "c2ln", "n", null], null])");
  ASSERT_TRUE(arr) << arr.error().full_text();
  ASSERT_TRUE(arr->corvane);
  EXPECT_EQ(arr->corvane->build, "b");
  EXPECT_EQ(arr->corvane->signature, "c2ln");
  EXPECT_EQ(arr->corvane->notes, "n");

  for (const char* empty : {"{}", R"({"client": null})"}) {
    auto e = parse_manifest(empty);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->image || e->corvane || e->client);
  }
}

TEST(ReleaseManifest, RejectsMalformedReplies) {
  // The sizes cover a fraction, a negative, a string and 2^64, one past the largest value. A null
  // arch is refused although a null signature is accepted: arch may be left out but not be null.
  for (const char* bad : {
           R"({"client": {"url": "u", "sha256": "s"}})",  // version missing
           R"({"client": {"version": "1", "url": "u", "sha256": "s", "size": 1.5}})",
           R"({"client": {"version": "1", "url": "u", "sha256": "s", "size": -1}})",
           R"({"client": {"version": "1", "url": "u", "sha256": "s", "size": 18446744073709551616}})",
           R"({"client": {"version": "1", "url": "u", "sha256": "s", "size": "5"}})",
           R"({"client": {"version": "1", "url": "u", "sha256": "s", "arch": null}})",
           R"({"client": {"version": "1", "url": "u", "sha256": "s", "chunks": {"url": "c"}}})",
           R"({"client": null, "client": null})",  // duplicate key
           R"({"image": {"version": "1", "version": "2", "url": "u", "sha256": "s"}})",
           R"([null, null])",  // too short
           R"("manifest")",
           R"({"client": )",
       }) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

TEST(ReleaseSignature, SignedTextIsCanonical) {
  Asset a = sample_asset();
  a.version = " 0.3.0 ";  // taken exactly as received
  EXPECT_EQ(signed_release_text("client", a),
            "velto-release-v1\nkind=client\nversion= 0.3.0 \nbuild=b7\narch=arm64\nsha256=abcdef0123\nsize=1234\n");
  // A zero size still gets its line, so the signed text keeps the same fields for every asset.
  a.size = 0;
  EXPECT_NE(signed_release_text("image", a).find("\nsize=0\n"), std::string::npos);
}

TEST(ReleaseSignature, VerifiesAndRejects) {
  Signer signer;
  Asset a = sample_asset();
  Asset lower = a;
  lower.sha256 = "abcdef0123";
  // The spaces and newline around the Base64 must be trimmed before decoding, as the decoder
  // itself refuses blanks.
  a.signature = "  " + b64(signer.sign(signed_release_text("client", lower))) + "\n";
  EXPECT_TRUE(verify_release_signature("client", a));  // capitals in sha256 sign as small letters

  const std::string bad = "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载";
  const std::string none = "SIGNATURE|这个版本没有发布签名，为了安全已拒绝下载";
  auto text_of = [](Status st) { return st ? std::string("ok") : st.error().page_text(); };

  // The kind is part of the signed text, so a client signature cannot be reused for an image.
  EXPECT_EQ(text_of(verify_release_signature("image", a)), bad);  // another kind
  Asset changed = a;
  changed.size += 1;
  EXPECT_EQ(text_of(verify_release_signature("client", changed)), bad);
  // Absent, empty and blank signatures all count as no signature and get their own text, apart
  // from one that is present but wrong.
  for (std::optional<std::string> sig : std::initializer_list<std::optional<std::string>>{std::nullopt, "", "   "}) {
    Asset s = a;
    s.signature = sig;
    EXPECT_EQ(text_of(verify_release_signature("client", s)), none);
  }
  std::string raw = signer.sign(signed_release_text("client", lower));
  // In turn: one byte short, one byte long, characters outside the alphabet, and a surplus padding
  // sign that makes the length 89, no multiple of four.
  for (std::string sig : {b64(raw.substr(0, 63)), b64(raw + "x"), std::string("!!!!"), b64(raw) + "="}) {
    Asset s = a;
    s.signature = sig;
    EXPECT_EQ(text_of(verify_release_signature("client", s)), bad) << sig;
  }
  // AAAA decodes to three bytes. The asset that verified above now fails, so an unusable key
  // refuses instead of skipping the check. The Signer's destructor clears this value too.
  setenv("VELTO_TEST_SIGNING_PUBKEY", "AAAA", 1);  // not a 32-byte key
  EXPECT_EQ(text_of(verify_release_signature("client", a)), bad);
}

TEST(ReleaseSignature, RefusesSmallOrderPoints) {
  // With the identity as public key and R as the identity, S = 0 satisfies the
  // plain equation for every message; the strict check must refuse it.
  std::string identity(32, '\0');
  // A point is stored as its y coordinate in little-endian order; the identity has y = 1, so a 1
  // followed by 31 zero bytes.
  identity[0] = 1;
  std::string sig = identity + std::string(32, '\0');
  EXPECT_FALSE(ed25519_verify_strict(identity, "any message", sig));
  Signer signer;
  std::string good = signer.sign("m");
  // The key is published as Base64, while the strict check takes the raw 32 bytes.
  auto pub = base64_decode(signing_public_key());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(ed25519_verify_strict(*pub, "m", good));
  // A signature is R followed by S, 32 bytes each. Only R is swapped here, so the refusal is
  // tested under an ordinary key as well.
  EXPECT_FALSE(ed25519_verify_strict(*pub, "m", identity + good.substr(32)));
}

TEST(Base64, AcceptsOnlyCanonicalText) {
  EXPECT_EQ(base64_decode("").value(), "");
  EXPECT_EQ(base64_decode("Zm9v").value(), "foo");
  EXPECT_EQ(base64_decode("Zm8=").value(), "fo");
  EXPECT_EQ(base64_decode("Zg==").value(), "f");
  EXPECT_EQ(base64_decode("+/+/").value(), "\xfb\xff\xbf");
  // Leftover bits must be zero: in Zg== the g is 100000 and leaves 0000 after the first byte,
  // while the h of Zh== leaves 0001. Wrong padding, blanks and the URL-safe alphabet are refused
  // too.
  for (const char* bad : {"Zm9", "Zh==", "Zm9=", "Z===", "Zg=a", "Zm-_", "Zm 9v", "Zg", "=Zg="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(VersionCompare, FollowsTheNumbers) {
  struct Case {
    const char* version;
    bool newer;
  } cases[] = {
      {"0.2.48", true},    {"0.3", true},
      {"v0.2.48", true},   {"vv0.2.48", true},
      {"1", true},         {"0.2.47", false},
      {"0.2.47.0", false}, {" 0.2.47 ", false},
      {"0.2.5", false},    {"0.2.47-beta", false},
      {"0.2.47.1", true},  {"", false},
      {"V1.0", false},     {"0.2.99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_newer_than(c.version, "0.2.47"), c.newer) << c.version;
  // The running client's own version is the base of is_newer_version.
  EXPECT_FALSE(is_newer_version(VELTO_CLIENT_VERSION));
  EXPECT_TRUE(is_newer_version(std::string(VELTO_CLIENT_VERSION) + ".1"));
}

}  // namespace
}  // namespace velto
