// Data folder, file helpers and text helpers.
#include "util/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "test_support.hpp"
#include "util/process.hpp"

using namespace velto;
using velto::test::ScopedEnv;
using velto::test::TempDir;

namespace {

void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Hashes the whole text in one call, as a reference for the file reader's digest.
std::string sha256_of(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex_lower(md, sizeof md);
}

}  // namespace

// Each block sets another value within one process, so a folder remembered from the first call
// would fail the second. A relative value comes back as it is, not made absolute.
TEST(DataDir, FollowsTheVariableAtEveryCall) {
  {
    ScopedEnv env("VELTO_DATA_DIR", "/x/one");
    EXPECT_EQ(data_dir(), fs::path("/x/one"));
    EXPECT_EQ(state_path(), fs::path("/x/one/state.json"));
    EXPECT_EQ(diag_dir(), fs::path("/x/one/diag"));
  }
  {
    ScopedEnv env("VELTO_DATA_DIR", "rel/dir");
    EXPECT_EQ(data_dir(), fs::path("rel/dir"));
  }
  ScopedEnv env("VELTO_DATA_DIR", "");  // empty counts as not set
  EXPECT_EQ(data_dir().filename(), "VELTO");
  EXPECT_FALSE(fs::exists(data_dir() / "never-created-by-lookup"));
}

TEST(EnsureDir, CreatesParentsAcceptsExistingRejectsFile) {
  TempDir t;
  EXPECT_TRUE(ensure_dir(t / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
  EXPECT_TRUE(ensure_dir(t / "a/b/c"));
  write(t / "file", "x");
  // A plain file in the way is an Io error, whether it is the last part of the path or a parent.
  // An existing folder is a success, so callers may repeat the call.
  auto st = ensure_dir(t / "file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(ensure_dir(t / "file/sub"));
  EXPECT_TRUE(block_on(ensure_dir_async(t / "d/e")));
  EXPECT_FALSE(block_on(ensure_dir_async(t / "file")));
}

TEST(WriteFileAtomic, ReplacesWholeKeepsModeLeavesNoTemp) {
  TempDir t;
  const fs::path f = t / "data.json";
  ASSERT_TRUE(write_file_atomic(f, std::string(100000, 'a')));
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  // Five bytes over 100000: writing in place without truncation would leave the old tail behind.
  // The 0600 set just before must carry over to the replacement.
  ASSERT_TRUE(write_file_atomic(f, "short"));
  EXPECT_EQ(*read_file(f), "short");
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry in the folder proves that no temporary file stayed beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);

  // The writer does not create parent folders; the system's own code reaches the caller.
  auto missing = write_file_atomic(t / "no/such/file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().system_code(), std::errc::no_such_file_or_directory);
}

TEST(ReadFile, ErrorsCarryTheSystemCode) {
  TempDir t;
  auto r = read_file(t / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().system_code(), std::errc::no_such_file_or_directory);
  // The explicit length of 3 keeps the zero byte inside the string, so a reader that stops at zero
  // would return only "a".
  write(t / "f", std::string("a\0b", 3));
  EXPECT_EQ(*block_on(read_file_async(t / "f")), std::string("a\0b", 3));
}

TEST(ReadFile, TakesOnlyBoundedRegularFilesAndNeverWaits) {
  TempDir t;
  write(t / "plain", "abc");
  write(t / "big", std::string(101, 'x'));
  write(t / "victim", "secret");
  fs::create_symlink("/dev/zero", t / "zero-link");
  fs::create_symlink(t / "plain", t / "plain-link");
  fs::create_symlink(t / "missing", t / "dangling");
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_directory(t / "dir");
  struct Case {
    fs::path file;
    Links links;
    const char* outcome;  // the content read, or the refusal's words
  };
  // The same link passes or fails by the Links argument alone, but following a link does not lift
  // the regular-file rule, as /dev/zero shows. The big file has 101 bytes against a limit of 100,
  // so it is just one byte over.
  const Case cases[] = {
      {t / "plain", Links::Refuse, "abc"},
      {t / "plain-link", Links::Follow, "abc"},
      {t / "plain-link", Links::Refuse, "是符号链接"},
      {t / "zero-link", Links::Refuse, "是符号链接"},
      {t / "zero-link", Links::Follow, "不是普通文件"},
      {"/dev/zero", Links::Follow, "不是普通文件"},
      {t / "fifo", Links::Refuse, "不是普通文件"},
      {t / "dir", Links::Refuse, "不是普通文件"},
      {t / "big", Links::Refuse, "超过 100 字节"},
  };
  // One field serves both results: a successful read must equal it entirely, while a refusal must
  // contain it, name the file and count as unusable. A file read by mistake therefore fails the
  // comparison with the refusal's words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto r = read_file(c.file, 100, c.links);
    if (r) {
      EXPECT_EQ(*r, c.outcome);
      continue;
    }
    EXPECT_NE(r.error().message().find(c.outcome), std::string::npos) << r.error().full_text();
    EXPECT_NE(r.error().message().find(c.file.string()), std::string::npos) << "names the file";
    EXPECT_TRUE(is_unusable_file(r.error()));
  }
  auto missing = read_file(t / "dangling", 100, Links::Follow);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is_unusable_file(missing.error())) << "a missing file is no refusal";

  // Writers are refused the same way: a FIFO with no reader, or a link, which is
  // never created through either.
  struct Write {
    fs::path file;
    int flags;
  };
  // The flags make a followed link visible afterwards: O_CREAT through the dangling link would
  // create "missing", and O_TRUNC through the other would empty "plain". Both are checked after
  // the loop.
  for (const auto& w : {Write{t / "fifo", O_WRONLY | O_APPEND}, Write{t / "zero-link", O_WRONLY | O_CREAT},
                        Write{t / "dangling", O_WRONLY | O_CREAT}, Write{t / "plain-link", O_WRONLY | O_TRUNC}}) {
    SCOPED_TRACE(w.file.string());
    auto fd = open_regular(w.file, w.flags);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(is_unusable_file(fd.error())) << fd.error().full_text();
  }
  EXPECT_FALSE(fs::exists(t / "missing"));
  EXPECT_EQ(*read_file(t / "plain"), "abc");

  auto fd = open_regular(t / "plain", O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "the opening O_NONBLOCK is taken off again";
}

TEST(CreateFresh, ReplacesALinkWithoutTouchingItsTarget) {
  TempDir t;
  write(t / "victim", "keep me");
  fs::create_symlink(t / "victim", t / "f.part");
  // Opening through the link would write into the victim. The name must instead become a new
  // regular file, which the symlink check and both contents confirm.
  auto fd = create_fresh(t / "f.part", O_WRONLY);
  ASSERT_TRUE(fd) << fd.error().full_text();
  ASSERT_TRUE(write_all(fd->get(), "new"));
  EXPECT_FALSE(fs::is_symlink(t / "f.part"));
  EXPECT_EQ(*read_file(t / "f.part"), "new");
  EXPECT_EQ(*read_file(t / "victim"), "keep me");
  fs::create_directory(t / "dir");
  EXPECT_FALSE(create_fresh(t / "dir", O_WRONLY)) << "a folder in the way is an error, not removed";
}

TEST(RemoveStaleTemporaries, RemovesOnlyThoseOfEndedProcesses) {
  TempDir t;
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The child must be collected before its number stands for an ended process; until then the
  // system still keeps an entry for it.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The parent is a running process other than the test, so its number covers files that belong to
  // somebody else who is still alive.
  const std::string dead = std::to_string(child), alive = std::to_string(::getppid()), own = std::to_string(::getpid());
  fs::create_directories(t / "hostx/vm1");
  // A temporary's name is a dot, the file name, ".tmp-", the process number and two more numbers,
  // joined by dashes. The second path lies two folders down, so the sweep has to descend.
  const std::vector<fs::path> stale{t / (".state.json.tmp-" + dead + "-0-123"),
                                    t / ("hostx/vm1/.status.json.tmp-" + dead + "-4-5")};
  // The first two belong to live processes. The last three carry the dead number but miss the
  // pattern: one number short, no leading dot, and a letter after the last digit.
  const std::vector<fs::path> kept{t / (".state.json.tmp-" + alive + "-0-1"),
                                   t / (".state.json.tmp-" + own + "-2-3"),
                                   t / "state.json",
                                   t / (".x.tmp-" + dead + "-1"),
                                   t / ("x.tmp-" + dead + "-1-2"),
                                   t / (".x.tmp-" + dead + "-1-2a")};
  for (const auto& f : stale) write(f, "half");
  for (const auto& f : kept) write(f, "{}");
  remove_stale_temporaries(t.path());
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST(ProcessRunning, CountsAnEndedProcessAsGoneBeforeItIsCollected) {
  // The pipe holds the child in its read until every writing end is closed, so the test decides
  // when it exits, without sleeping.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t child = ::fork();
  // The child has to close its own copy of the writing end, or its read would never see the end of
  // the pipe.
  if (child == 0) {
    ::close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);  // runs until the test closes its end
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(gate[0]);
  EXPECT_TRUE(process_running(child));
  EXPECT_TRUE(process_running(::getpid()));
  ::close(gate[1]);
  // Ended, not yet collected: the state a killed helper whose parent is gone is in.
  siginfo_t info{};
  // Waits for the exit but, through WNOWAIT, leaves the child uncollected. The next checks then
  // meet a finished process that still has its number, without a race.
  ASSERT_EQ(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
  // Signal 0 still succeeds for such a process, so a check built on kill alone would call it
  // running.
  EXPECT_EQ(::kill(child, 0), 0) << "the ended child is still there to be collected";
  EXPECT_FALSE(process_running(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_running(child));
  // To kill, 0 means the caller's process group and -1 every process it may signal, so neither may
  // pass as a process. The last value does not fit a 32-bit pid_t: cut down to 32 bits, 2^40 would
  // become 0.
  for (std::int64_t bad : {std::int64_t(0), std::int64_t(-1), std::int64_t(1) << 40})
    EXPECT_FALSE(process_running(bad));
}

TEST(Sha256File, MatchesDigestAcrossChunksAndReportsErrors) {
  TempDir t;
  write(t / "empty", "");
  EXPECT_EQ(*block_on(sha256_file(t / "empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big;
  // Counting numbers make the content differ from place to place, so a lost, repeated or swapped
  // block changes the digest. The loop stops at 3145745 bytes or just above, which is past three
  // MiB.
  for (int i = 0; big.size() < (3u << 20) + 17; ++i) big += std::to_string(i) + ",";
  write(t / "big", big);
  EXPECT_EQ(*block_on(sha256_file(t / "big")), sha256_of(big));

  auto missing = block_on(sha256_file(t / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().system_code(), std::errc::no_such_file_or_directory);
  // A folder and a device are refused as unusable files, unlike the missing file above, which
  // carries the system's code.
  auto dir = block_on(sha256_file(t.path()));
  ASSERT_FALSE(dir);
  EXPECT_TRUE(is_unusable_file(dir.error())) << dir.error().full_text();
  auto device = block_on(sha256_file("/dev/zero"));
  ASSERT_FALSE(device) << "never hashes a device without end";
  EXPECT_TRUE(is_unusable_file(device.error()));
}

// A stand-in `tool` on PATH writes its arguments into a FIFO; returns what `start`
// made it write, one argument per line.
std::string opener_args(TempDir& t, const std::function<Status()>& start, const std::string& tool = "open") {
  const fs::path fifo = t / "args";
  // Fails if the FIFO is already there, so a test that calls this twice with one folder must
  // remove "args" in between.
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Quoted "$@" keeps each argument whole, so one with spaces still fills a single line.
  write(t / tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fifo.string() + "'\n");
  fs::permissions(t / tool, fs::perms::owner_all);
  ScopedEnv path("PATH", t.path().string() + ":/usr/bin:/bin");

  // The reading end is opened before the tool starts. O_NONBLOCK lets this open return without a
  // writer, and the tool's own open then finds a reader waiting.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(start());
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Zero is the 20-second timeout and a negative value an error; both end the loop with a
    // recorded failure instead of a hang.
    if (::poll(&p, 1, 20000) <= 0) {
      ADD_FAILURE() << "the tool never wrote its arguments";
      break;
    }
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, std::size_t(n));
    // A read of 0 or a hang-up means the writer has closed its end. A failed read without a
    // hang-up goes round to poll again.
    if (n == 0 || (p.revents & POLLHUP)) break;
  }
  ::close(fd);
  return got;
}

TEST(RevealInFinder, PassesAnAbsolutePathAfterDashR) {
  TempDir t;
  const fs::path cwd = fs::current_path();
  // The relative name is joined to the working folder, so its leading dash ends up inside an
  // absolute path and cannot be read as an option.
  EXPECT_EQ(opener_args(t, [] { return reveal_in_finder("-evil name"); }),
            "-R\n" + (cwd / "-evil name").string() + "\n");

  // PATH now names only a folder that does not exist, so the tool cannot be found and the failed
  // start must come back as an error.
  ScopedEnv nopath("PATH", t.path().string() + "/none");
  EXPECT_FALSE(reveal_in_finder("/tmp"));
}

TEST(OpenPath, PassesOnlyWebAddressesAndAbsolutePaths) {
  // The scheme is matched in any letter case, and the root folder alone is a full path.
  for (const char* ok : {"https://example.com/pay?id=1", "HTTP://Example.com", "/Users/me/VELTO-Shared", "/"})
    EXPECT_TRUE(openable_target(ok)) << ok;
  // Beyond options and other schemes, this covers an address without a host, a space or line break
  // inside an address, and "~/x", which does not start with a slash and is not expanded.
  for (const char* bad : {"-a", "--args", "-R", "relative/dir", "", "file:///etc/passwd", "javascript:alert(1)",
                          "mailto:a@b.c", "https://", "https://exa mple.com", "https://example.com/\n-a", "~/x"})
    EXPECT_FALSE(openable_target(bad)) << bad;

  TempDir t;
  EXPECT_EQ(opener_args(t, [] { return open_path("https://example.com/x"); }), "https://example.com/x\n");
  // The refusal quotes the target, so the user can see which text was turned down.
  auto refused = open_path("-a Calculator");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("-a Calculator"), std::string::npos);
}

TEST(ShowFolder, HandsOnlyAnExistingFolderToTheDesktopsOpener) {
#ifdef __APPLE__
  const std::string tool = "open";
#else
  const std::string tool = "xdg-open";
#endif
  TempDir t;
  // A name that would read as an option goes as one absolute argument; a link to a folder is a folder.
  const fs::path dir = t / "-a share";
  fs::create_directory(dir);
  fs::create_directory_symlink(dir, t / "link");
  EXPECT_EQ(opener_args(t, [&] { return show_folder(dir); }, tool), dir.string() + "\n");
  // The helper creates this FIFO anew on every call, so the old one must go first.
  fs::remove(t / "args");
  // The link's own path is handed over, not the folder it leads to.
  EXPECT_EQ(opener_args(t, [&] { return show_folder(t / "link"); }, tool), (t / "link").string() + "\n");

  write(t / "file", "x");
  fs::create_symlink(t / "file", t / "file-link");
  ScopedEnv nopath("PATH", t.path().string() + "/none");  // whatever slipped through would fail to start instead
  struct Refused {
    fs::path dir;
    const char* words;
  };
  // The wording shows the order of the checks. The path with a line break is absolute and does not
  // exist, yet it gets the path message, so the text is judged before the disk is looked at. A
  // link to a file is followed and then refused as no folder.
  for (const auto& [bad, words] : {Refused{"-a share", "只能打开网址或完整路径"}, Refused{"", "只能打开网址或完整路径"},
                                   Refused{t / "x\n-a", "只能打开网址或完整路径"}, Refused{t / "file", "不是文件夹"},
                                   Refused{t / "file-link", "不是文件夹"}, Refused{t / "missing", "不是文件夹"}}) {
    auto refused = show_folder(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message().find(words), std::string::npos) << bad << ": " << refused.error().message();
  }
}

// Counts code points, not bytes: two characters of the first text are six bytes, and the emoji's
// four bytes count as one. A count beyond the end returns the whole text.
TEST(Text, TakeChars) {
  EXPECT_EQ(take_chars("你好世界", 2), "你好");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("abc", 0), "");
  EXPECT_EQ(take_chars("a😀b", 2), "a😀");
}

TEST(Text, ReplaceCharShellQuotingRoundTrips) {
  const std::string text = "it's a 'quoted' \\ \"text\" $HOME `x`";
  // Inside single quotes the shell treats everything but the quote as plain text. Each quote
  // therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'" + replace_char(text, '\'', "'\\''") + "'";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // printf %s adds no line break, so the output must equal the text byte for byte. A quoting slip
  // would let the shell expand $HOME or run the backticks.
  spec.args = {"-c", "printf %s " + quoted};
  auto r = block_on(run_process(spec));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, text);

  // The replacement contains the replaced character itself, so inserted text must not be scanned
  // again.
  EXPECT_EQ(replace_char("a\\b\"c", '\\', "\\\\"), "a\\\\b\"c");
  EXPECT_EQ(replace_char("a\"b", '"', "\\\""), "a\\\"b");
  EXPECT_EQ(replace_char(replace_char("HK: a/b", ':', "%3A"), '/', "%2F"), "HK%3A a%2Fb");
}

TEST(Text, Utf8LossyReplacesMaximalInvalidParts) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    // Some literals below are split because a hex escape takes in every hex digit that follows:
    // "\xFF" directly before "b" would be read as one longer escape.
    std::string in, out;
  } cases[] = {
      {"plain 中文", "plain 中文"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE4\xB8", R},  // truncated three-byte character: one replacement
      {"\xE4\xB8"
       "x",
       R + "x"},
      {"\xC0\xAF", R + R},          // overlong
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},
      // Past and between runs of eight and more ASCII bytes, and at the very end.
      {"0123456789abcdef\xFF"
       "0123456789",
       "0123456789abcdef" + R + "0123456789"},
      {"01234567\xE4\xB8\xAD"
       "89abcdef\xE4",
       "01234567\xE4\xB8\xAD"
       "89abcdef" +
           R},
      {"0123456\xC3\xA9"
       "01234567\x80\x80",
       "0123456\xC3\xA9"
       "01234567" +
           R + R},
  };
  // A cut-off but so far valid start counts as one part, so E4 B8 gives one mark. ED A0 80 gives
  // three, since A0 may not follow ED and each byte then fails alone; F4 90 80 80 lies above
  // U+10FFFF and gives four.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Text, SplitWordsAndTrim) {
  // The listed characters separate words in addition to white space, including the ideographic
  // space U+3000. Neighbouring separators, such as the quote and space after b, give no empty
  // word.
  auto words = split_words("a\"b' c;d\u3000e", "\"';");
  EXPECT_EQ(words, (std::vector<std::string_view>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(trim_space("\u00a0 x y\n\u3000"), "x y");
  EXPECT_EQ(trim_space(" \t "), "");
}

TEST(Text, SplitLines) {
  // One carriage return goes only together with the line feed after it, so "a\r" at the end keeps
  // it. An empty line in the middle counts, but a final line feed does not open another line.
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(split_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  // The signs @, [, ` and { sit directly beside the letter ranges, so a bound that is off by one
  // would change them.
  EXPECT_EQ(ascii_lower("AbC-Z@[`{ÄÖ 中"), "abc-z@[`{ÄÖ 中");
  EXPECT_TRUE(ascii_iequals("SHA256-abcDEF", "sha256-ABCdef"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
  // In UTF-8 these two end in 0x84 and 0xA4, which also differ only by the case bit, but bytes
  // outside ASCII must match exactly.
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
}

TEST(Text, ParseUnsigned) {
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // The maximum is inclusive, one leading plus is allowed, and leading zeros do not count towards
  // overflow however many there are. 18446744073709551616 is 2^64 and would wrap to 0 in 64 bits,
  // so the check must come before the value overflows. Spaces are not trimmed, and trailing text
  // spoils the whole number.
  const Case cases[] = {
      {"0", 10, 0},
      {"+7", 10, 7},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"000080", 65535, 80},
      {"0000000000000000000000065535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", kMax64, kMax64},
      {"18446744073709551616", kMax64, std::nullopt},
      {"99999999999999999999", kMax64, std::nullopt},
      {"", kMax64, std::nullopt},
      {"+", kMax64, std::nullopt},
      {"-", kMax64, std::nullopt},
      {"-1", kMax64, std::nullopt},
      {"++1", kMax64, std::nullopt},
      {" 1", kMax64, std::nullopt},
      {"1 ", kMax64, std::nullopt},
      {"1a", kMax64, std::nullopt},
      {"0x10", kMax64, std::nullopt},
      {"１", kMax64, std::nullopt},  // a full-width digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.value) << "\"" << c.text << "\"";
}
