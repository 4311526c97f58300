// The pure parts of backend discovery: finding a config code in pasted text, reading
// and cleaning a payload, the base rule, URL-safe Base64, the DNS query and the TXT
// answer reader, and the base list helper. Signed codes end to end are in
// e2e/test_boot_codes.py, against a signer of their own.
#include "service/bootstrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base64.hpp"

using namespace velto;

namespace {

TEST(ConfigCode, FindsTheFirstCodeThroughWrappingAndQuotes) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  // Line breaks, spaces, tabs and a backslash inside a code are skipped, so "Ab\r\n  Cd\tEf\\n"
  // reads as "AbCdEfn": the backslash goes, but the n after it is an ordinary code character and
  // stays. A dot, comma, '=', '+' or non-ASCII letter ends the code. Since a space does not end
  // it, "velto1.first velto1.second" runs on to the second dot and gives "velto1.firstvelto1". The
  // prefix is matched with its case and needs its dot.
  const std::vector<Case> cases = {
      {"velto1.AbC-_9", "velto1.AbC-_9"},
      {"粘贴：\"velto1.Ab\r\n  Cd\tEf\\n\" 谢谢", "velto1.AbCdEfn"},
      {"velto1.AbC.next", "velto1.AbC"},
      {"velto1.AbC=", "velto1.AbC"},
      {"velto1.Ab+Cd/Ef", "velto1.Ab"},
      {"velto1.Abé", "velto1.Ab"},
      {"velto1.first velto1.second", "velto1.firstvelto1"},
      {"x velto1.first, velto1.second", "velto1.first"},
      {"VELTO1.AbC", std::nullopt},
      {"velto1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_config_code(c.text), c.code) << c.text;
}

TEST(ConfigCode, CollectsOneCharacterBeyondTheLimitAndStops) {
  // The input is 7 + 5000 = 5007 characters and 4097 come back, prefix included. The one character
  // past 4096 lets a later length check tell a cut code from one that just fits.
  auto found = find_config_code("velto1." + std::string(5000, 'A'));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 4097u);
}

TEST(ConfigCode, NoCodeAndBadCodesGiveTheirTwoTexts) {
  auto keys = trusted_keys();
  EXPECT_EQ(decode_config_code("VELTO1.abc", keys).error().page_text(),
            "BOOT_NOT_FOUND|没有找到配置码（应该以 velto1. 开头）");
  // The prefix is present in these, so they count as codes that fail, not as text without a code.
  // They cover an empty body, a body too short to hold a signature, 200 well-formed characters
  // with no valid signature, a body past the length limit, and 1 + 120 = 121 characters, a length
  // Base64 cannot have (121 mod 4 is 1). The user sees one sentence for them all.
  const std::vector<std::string> bad_codes = {"velto1.", "velto1.AAAA", "velto1." + std::string(200, 'A'),
                                              "velto1." + std::string(5000, 'A'), "velto1.A" + std::string(120, 'B')};
  for (const auto& bad : bad_codes)
    EXPECT_EQ(decode_config_code(bad, keys).error().page_text(),
              "BOOT_SIGNATURE|配置码无效：可能复制不完整，或者不是官方发的")
        << bad.size();
}

TEST(Payload, CleansItsListsAndRefusesWhatIsNotAPayload) {
  struct Case {
    std::string json;
    bool ok;
    std::vector<std::string> api, src;
  };
  // Two kinds of fault are kept apart. A text entry that breaks the address or source rule is
  // dropped and the rest stays, in order and with its letter case. A wrong shape refuses the whole
  // payload: a missing or repeated key, a version other than 1, a seq of 0 or with a fraction, a
  // list that holds a number or is null, or text after the object. An api list with nothing left
  // after cleaning is refused too, while src may be absent.
  const std::vector<Case> cases = {
      {R"({"v":1,"seq":2,"api":["https://a.example/", " https://b.example ", "http://c.example",
           "https://u@d.example", "https:///e.example", "https://f.example//", "https://g example"]})",
       true,
       {"https://a.example", "https://b.example", "https://f.example"},
       {}},
      {R"({"v":1,"seq":1,"api":["https://a.example"],"src":["dns:nodot", "dns:BOOT.Example.ORG", "npm:Upper",
           "npm:@scope/pkg", " https://s.example/boot.txt ", "ftp://x", "dns:a_b.example", "npm:"]})",
       true,
       {"https://a.example"},
       {"dns:BOOT.Example.ORG", "npm:@scope/pkg", "https://s.example/boot.txt"}},
      {R"({"v":1,"seq":9223372036854775807,"api":["https://a.example"],"other":{"x":[1]}}  )",
       true,
       {"https://a.example"},
       {}},
      {R"({"seq":1,"api":["https://a.example"]})", false, {}, {}},
      {R"({"v":1,"api":["https://a.example"]})", false, {}, {}},
      {R"({"v":2,"seq":1,"api":["https://a.example"]})", false, {}, {}},
      {R"({"v":1,"seq":0,"api":["https://a.example"]})", false, {}, {}},
      {R"({"v":1,"seq":1.5,"api":["https://a.example"]})", false, {}, {}},
      {R"({"v":1,"seq":1,"api":["http://a.example"]})", false, {}, {}},
      {R"({"v":1,"seq":1})", false, {}, {}},
      {R"({"v":1,"seq":1,"api":"https://a.example"})", false, {}, {}},
      {R"({"v":1,"seq":1,"api":["https://a.example", 3]})", false, {}, {}},
      {R"({"v":1,"seq":1,"api":["https://a.example"],"src":null})", false, {}, {}},
      {R"({"v":1,"seq":1,"seq":2,"api":["https://a.example"]})", false, {}, {}},
      {R"({"v":1,"seq":1,"api":["https://a.example"]} x)", false, {}, {}},
      {R"([1])", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto p = read_payload(c.json);
    ASSERT_EQ(p.has_value(), c.ok) << c.json;
    // A refused payload has no value to compare, so the loop must move on before p is
    // dereferenced. Its error code is the one a bad signature gives.
    if (!p) {
      EXPECT_EQ(p.error().code(), "BOOT_SIGNATURE");
      continue;
    }
    EXPECT_EQ(p->api, c.api) << c.json;
    EXPECT_EQ(p->src, c.src) << c.json;
  }
}

TEST(Payload, KeepsTheFirstSixteenBasesAndThirtyTwoSources) {
  std::string api, src;
  // Forty entries exceed both caps. Counting from 0, the sixteenth base is h15 and the
  // thirty-second source is s31, so the back() checks show that the front of each list is kept.
  for (int i = 0; i < 40; ++i) {
    api += std::string(i ? "," : "") + "\"https://h" + std::to_string(i) + ".example\"";
    src += std::string(i ? "," : "") + "\"dns:s" + std::to_string(i) + ".example\"";
  }
  auto p = read_payload(R"({"v":1,"seq":3,"api":[)" + api + R"(],"src":[)" + src + "]}");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->api.size(), 16u);
  EXPECT_EQ(p->api.back(), "https://h15.example");
  ASSERT_EQ(p->src.size(), 32u);
  EXPECT_EQ(p->src.back(), "dns:s31.example");
}

TEST(Payload, SourceLengthLimitsCountTheWholeText) {
  // A source over its limit is dropped without refusing the payload, so the helper looks at the
  // size of src and not just at whether the payload was read.
  auto with_src = [](const std::string& s) {
    auto p = read_payload(R"({"v":1,"seq":1,"api":["https://a.example"],"src":[")" + s + "\"]}");
    return p && p->src.size() == 1;
  };
  std::string label(60, 'a');
  // Four labels of 60, four dots and a last label of 9 make 240 + 4 + 9 = 253 characters. With the
  // "dns:" prefix that is 257, the longest accepted; each label stays under DNS's own limit of 63,
  // so only the total is tested.
  std::string dns253 = label + "." + label + "." + label + "." + label + "." + std::string(9, 'b');
  EXPECT_TRUE(with_src("dns:" + dns253));                  // 257 bytes
  EXPECT_FALSE(with_src("dns:" + dns253 + "c"));           // 258
  EXPECT_TRUE(with_src("npm:" + std::string(213, 'p')));   // 217
  EXPECT_FALSE(with_src("npm:" + std::string(214, 'p')));  // 218
}

TEST(HttpsBase, FollowsTheAddressRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://a", true},
      {"https://a.example:8443/path", true},
      {"https://", false},
      {"https:///a", false},
      {"http://a.example", false},
      {"HTTPS://a.example", false},
      {"https://u@a.example", false},
      {"https://a.example/x y", false},
      {"https://a.example\xc2\xa0", false},       // no-break space
      {"https://a.example\xe3\x80\x80x", false},  // ideographic space
      {std::string("https://a.example\0.evil", 23), false},
      {"https://a.example\x01", false},
      {"https://a.example\x7f", false},
      {"https://a.example/\xc2\x85", false},       // U+0085, a C1 control
      {"https://moc.elpmaxe\xe2\x80\xae", false},  // U+202E turns what follows around
      {"https://a\xe2\x81\xa6.example", false},    // U+2066
      {"https://a.example/\xe2\x80\x8f", false},   // U+200F
      {"https://a.example/\xd8\x9c", false},       // U+061C
      {"https://a.example/\xff", false},           // not UTF-8
      {"https://a.example:99999", false},          // the parser refuses the port
      {"https://a.example/\xe4\xb8\xad", true},    // other non-ASCII is no trick
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_https_base(text), ok) << text;
}

TEST(NpmSource, NamesFollowTheRegistryRules) {
  // A name that breaks the rules is dropped from src while the payload still reads, so the size of
  // src tells whether the name was accepted.
  auto kept = [](const std::string& name) {
    auto p = read_payload(R"({"v":1,"seq":1,"api":["https://a.example"],"src":["npm:)" + name + "\"]}");
    return p && p->src.size() == 1;
  };
  // In a scoped name both halves are checked: "@./boot" fails on its scope and "@velto/.boot" on
  // its package. Exactly one slash is allowed, and only after a scope. "node_modules" and
  // "favicon.ico" use permitted characters but are refused as whole names.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"velto-boot", true},     {"velto.boot_2", true}, {"@velto/boot", true}, {"@velto/.boot", false},
      {"@velto/..", false},     {"@./boot", false},     {"..", false},         {".boot", false},
      {"_boot", false},         {"@velto", false},      {"@velto/", false},    {"@/boot", false},
      {"@velto/boot/x", false}, {"velto/boot", false},  {"boot@1.0.0", false}, {"node_modules", false},
      {"favicon.ico", false},   {"Velto", false},       {"velto boot", false}, {"velto%2fboot", false},
      {"velto~boot", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(kept(name), ok) << name;
}

TEST(NpmSource, OnlyAVersionTextGoesIntoAnAddress) {
  // The version becomes part of an address, so slashes, '?', '#' and spaces must not get through.
  // Three numbers without leading zeros are required; a '-' or '+' part may follow but may not be
  // empty, nor have an empty piece between dots. The length ends at 64: 6 + 58 passes, 6 + 59 does
  // not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.0.0", true},
      {"0.10.200", true},
      {"2.0.0-rc.1", true},
      {"2.0.0-rc-1+build.7", true},
      {"1.0.0+x", true},
      {"1.0", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.0-", false},
      {"1.0.0-rc..1", false},
      {"1.0.0+", false},
      {"1.0.0/../../x", false},
      {"1.0.0?x=1", false},
      {"1.0.0#x", false},
      {"1.0.0 ", false},
      {"v1.0.0", false},
      {"", false},
      {"1.0.0-" + std::string(59, 'a'), false},  // 65 characters
      {"1.0.0-" + std::string(58, 'a'), true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_npm_version(text), ok) << text;
}

TEST(Base64Url, IsStrictWithoutPadding) {
  // The three characters stand for 62, 63 and 60, which is 111110 111111 111100 in bits. The first
  // 16 bits are fb ff, and the two left over are zero, as they must be.
  EXPECT_EQ(base64url_decode("-_8").value(), "\xfb\xff");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("").value(), "");
  // The refusals are padding, lengths that leave one character over (1 and 5), the standard
  // alphabet's '+' and '/', and spare bits that are not zero. "-_9" ends in 111101, which leaves
  // 01, and "QR" leaves 0001. Accepting those would let several texts decode to the same bytes.
  for (const char* bad : {"-_8=", "A", "AAAAA", "+/8", "-_9", "QR"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(BaseList, TrimsDropsSlashesAndRepeatsIgnoringCase) {
  std::vector<std::string> list;
  for (const char* b :
       {" https://A.example// ", "https://a.EXAMPLE", "", "  ", "https://b.example/", "https://b.example"})
    push_unique_base(list, b);
  EXPECT_EQ(list, (std::vector<std::string>{"https://A.example", "https://b.example"}));
}

// A DNS answer in wire form: the header, questions and TXT or other records.
struct Answer {
  // The length is given because the header is full of zero bytes and a plain literal would end at
  // the first. The flags 81 80 mark a response without an error; all four counts start at zero.
  std::string bytes = std::string("\0\0\x81\x80\0\0\0\0\0\0\0\0", 12);
  // Offset 4 is the question count and offset 6 the answer count. Each is two bytes, high byte
  // first, and only the low one is written, so n must stay below 256.
  void count(int at, int n) { bytes[at + 1] = char(n); }
  void name(std::string_view dotted) {
    for (std::size_t i = 0; i <= dotted.size();) {
      // Each label is written as its length and then its characters; "a.b" gives 1 a 1 b and the
      // closing zero. When no dot is left, the end of the text serves as one, which puts i past
      // the size and ends the loop. A trailing dot would add an empty label, so callers leave it
      // off.
      auto dot = dotted.find('.', i);
      if (dot == std::string_view::npos) dot = dotted.size();
      bytes += char(dot - i);
      bytes += dotted.substr(i, dot - i);
      i = dot + 1;
    }
    bytes += '\0';
  }
  void record(int type, const std::string& rdata, bool pointer_name = true) {
    // The bytes c0 0c are a compression pointer to offset 12, right after the header. That is the
    // first question's name, so name() must have been called before any record uses the pointer.
    if (pointer_name)
      bytes += "\xc0\x0c";
    else
      name("x.example");
    // Type, class 1, a lifetime of 60 seconds and the data length, high byte first. The braces
    // list single characters, so the zero bytes are kept.
    bytes += std::string{0, char(type), 0, 1, 0, 0, 0, 60, char(rdata.size() >> 8), char(rdata.size() & 0xff)};
    bytes += rdata;
  }
};

std::string strings(std::initializer_list<std::string> parts) {
  std::string out;
  // A TXT record holds strings that each start with one length byte, so a part may have at most
  // 255 bytes.
  for (const auto& p : parts) out += char(p.size()) + p;
  return out;
}

TEST(Doh, QueryAsksForTxtWithRecursion) {
  std::string q = doh_query("_boot.Example.test..");
  // Id 0, flags 01 00 for recursion desired, and one question. The trailing dots of the asked name
  // leave no trace in the expected bytes, and its letter case is kept.
  std::string want("\0\0\x01\0\0\x01\0\0\0\0\0\0", 12);
  // The literal is split after \x07 because E is a hex digit: written together, "\x07E" would be
  // read as one escape.
  want +=
      "\x05_boot\x07"
      "Example\x04test";
  want += std::string("\0\0\x10\0\x01", 5);
  EXPECT_EQ(q, want);
  // A label's length must fit in six bits, so 70 characters are cut to 63. The size adds up as 12
  // for the header, 1 + 63 for the label, 2 for "b", 1 for the closing zero and 4 for type and
  // class.
  std::string long_label = doh_query(std::string(70, 'a') + ".b");
  EXPECT_EQ(long_label[12], char(63));
  EXPECT_EQ(long_label.size(), 12 + 1 + 63 + 2 + 1 + 4u);
}

TEST(Doh, ReadsTxtRecordsJoinedAndSkipsTheRest) {
  Answer a;
  a.count(4, 1);
  a.count(6, 4);
  a.name("_boot.example.test");
  a.bytes += std::string("\0\x10\0\x01", 4);
  // The two strings of one record come out as one text, "velto1.abcd", which is how a long code
  // fits into strings of at most 255 bytes.
  a.record(16, strings({"velto1.ab", "cd"}));
  // Type 1 is an address record. It has to be stepped over by its length, or the records after it
  // would be read from the wrong place.
  a.record(1, "\x7f\0\0\x01");
  a.record(16, strings({"second"}), false);
  // The length byte says 9 but only 5 characters follow. The string "ok" before it is still
  // returned.
  a.record(16, strings({"ok"}) + "\x09short");  // the last string runs past the record
  EXPECT_EQ(doh_txt_texts(a.bytes), (std::vector<std::string>{"velto1.abcd", "second", "ok"}));

  // A record that runs past the data ends the reading; what came before stays.
  Answer cut = a;
  // The header now promises a fifth record, whose data is then cut from 5 bytes to 3. The reader
  // has to compare the stated length with what is left and not trust the count.
  cut.count(6, 5);
  cut.record(16, strings({"lost"}));
  cut.bytes.resize(cut.bytes.size() - 2);
  EXPECT_EQ(doh_txt_texts(cut.bytes).size(), 3u);

  // No bytes at all, 8 bytes that stop short of the 12-byte header, and 20 bytes that end inside
  // the question's second label.
  for (std::string tiny : {std::string(), std::string("\0\0\0\0\0\x01\0\x01", 8), a.bytes.substr(0, 20)})
    EXPECT_TRUE(doh_txt_texts(tiny).empty());
}

}  // namespace
