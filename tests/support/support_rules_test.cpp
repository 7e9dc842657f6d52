// The support rules that need no server: text and attachment limits, reactions, refusal codes,
// the inbox reader, the attachment id's JSON form, Retry-After, suggested names and the cache's
// eviction order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/shell/json.h"
#include "src/support/supfiles.h"
#include "src/support/support.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using jsonx::json;

// The string constructor can only repeat a single byte, and these tests need characters of several
// bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SupportRules, TextIsTrimmedAndCountedInCodePoints) {
  struct Case {
    std::string text;
    std::string want;  // the sent text, or the error code
    bool ok;
  } cases[] = {
      {"  hello \n", "hello", true},
      {repeat("\U0001F600", 4000), repeat("\U0001F600", 4000), true},
      {repeat("\U0001F600", 4001), "support:too_long", false},
      {repeat("ж", 4000) + "\u3000", repeat("ж", 4000), true},
      {" \n\t\u00A0\u2003", "support:empty", false},
      {"", "support:empty", false},
  };
  // The limit is on characters, not bytes: 4000 emoji of four bytes each, 16,000 bytes, still
  // pass. Trimming comes before counting, so 4000 letters and a trailing wide space pass too, and
  // Unicode spaces alone count as empty.
  for (const Case& c : cases) {
    auto got = support::check_text(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text.substr(0, 20);
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

TEST(SupportRules, AttachmentChecksInOrder) {
  using support::Attach;
  // Short filler for the cases about count and type, where size must play no part.
  const std::string small = "iVBORw0KGgo=";
  const std::string seven_mib(9'786'708, 'A');  // 7,340,031 bytes each
  // Count is checked before type, as eleven gifs give att_many. The size limit for one file is 8
  // MiB: 11,184,812 characters stand for 8,388,609 bytes, one too many, and 11,184,811 for exactly
  // 8,388,608. Three files of 7,340,031 bytes each pass alone but fail on their sum. Types must
  // match in case, so image/PNG is refused.
  struct Case {
    std::vector<Attach> list;
    std::string want;  // "" for success
  } cases[] = {
      {{}, ""},
      {std::vector<Attach>(11, Attach{"image/gif", small}), "support:att_many"},
      {std::vector<Attach>(10, Attach{"image/png", small}), ""},
      {{{"image/gif", small}}, "support:att_kind"},
      {{{"image/PNG", small}}, "support:att_kind"},
      {{{"image/png", std::string(11'184'812, 'A')}}, "support:att_big"},
      {{{"image/png", std::string(11'184'811, 'A')}}, ""},
      // The size wins over a later wrong type: entries are checked one by one.
      {{{"image/png", std::string(11'184'812, 'A')}, {"image/gif", small}}, "support:att_big"},
      {{{"image/png", seven_mib}, {"image/webp", seven_mib}}, ""},
      {{{"image/png", seven_mib}, {"image/webp", seven_mib}, {"image/jpeg", seven_mib}},
       "support:att_big"},
  };
  for (const Case& c : cases) {
    auto got = support::check_attachments(c.list);
    EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.list.size();
  }
}

TEST(SupportRules, Base64SizeEstimate) {
  // The size follows from the length, without decoding. Trailing white space and up to two "=" are
  // dropped, then three quarters of the rest is rounded down: "QUJDRA===" has 9 characters, 7
  // remain, and 7 * 3 / 4 gives 5.
  struct Case {
    std::string text;
    std::uint64_t size;
  } cases[] = {
      {"", 0},           {"QQ==", 1},
      {"QUI=", 2},       {"QUJD", 3},
      {"QUJD \n", 3},    {"QQ", 1},
      {"QUI", 2},        {"QUJDRA===", 5},
      {"QUJD\u3000", 3}, {std::string(11'184'812, 'A'), 8'388'609},
  };
  for (const Case& c : cases) EXPECT_EQ(support::estimated_size(c.text), c.size) << c.text;
}

TEST(SupportRules, RetryKeyAndReactions) {
  EXPECT_EQ(support::usable_retry_key("  ab-12-XY  "), "ab-12-XY");
  EXPECT_EQ(support::usable_retry_key(std::string(64, 'k')), std::string(64, 'k'));
  // The underscore and the Cyrillic word show that only ASCII letters, digits and hyphens may be
  // used. The limit of 64 applies after trimming.
  for (const std::string& bad : {std::string(65, 'k'), std::string("a_b"), std::string("   "),
                                 std::string(""), std::string("ключ")})
    EXPECT_FALSE(support::usable_retry_key(bad)) << bad;
  EXPECT_FALSE(support::usable_retry_key(std::nullopt));

  // The variation selector U+FE0F is ignored when matching, and the result has one fixed spelling
  // for each reaction: the heart always carries one selector, the thumb carries none.
  EXPECT_EQ(support::canon_emoji("\u2764"), "\u2764\uFE0F");
  EXPECT_EQ(support::canon_emoji("\u2764\uFE0F\uFE0F"), "\u2764\uFE0F");
  EXPECT_EQ(support::canon_emoji("\U0001F44D\uFE0F"), "\U0001F44D");
  EXPECT_EQ(support::canon_emoji("\U0001F440"), "\U0001F440");
  // An emoji outside the accepted set is refused, and so are two accepted ones in a row.
  EXPECT_FALSE(support::canon_emoji("\U0001F642"));
  EXPECT_FALSE(support::canon_emoji("\U0001F44D\U0001F44D"));

  // A missing or blank reaction is not an error: it sends an explicit null, which differs from
  // leaving the member out.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t")})
    EXPECT_EQ(support::react_body("k", 5, none)->dump(),
              R"({"emoji":null,"license_key":"k","message_id":5})");
  EXPECT_EQ(support::react_body("k", -2, " \u2764 ")->dump(),
            "{\"emoji\":\"\u2764\uFE0F\",\"license_key\":\"k\",\"message_id\":-2}");
  EXPECT_EQ(support::react_body("k", 1, "\U0001F642").error(), "support:react_bad");
}

// With 400 and 409 the server's own words are passed on, trimmed, behind "support:said:". When
// there are none, or the body is not usable JSON, 409 means closed and 400 means too long. For
// 404, 401 and 500 the body plays no part in the result.
TEST(SupportRules, RefusalCodes) {
  struct Case {
    long status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, R"({"error":"who are you"})", "support:unknown_key"},
      {400, R"({"error":" too wordy "})", "support:said:too wordy"},
      {409, R"({"error":"  "})", "support:closed"},
      {409, R"({"error":"closed by staff"})", "support:said:closed by staff"},
      {409, "not json", "support:closed"},
      {409, R"({"error":7})", "support:closed"},
      {413, "", "support:too_long"},
      {400, "[]", "support:too_long"},
      {401, R"({"error":"no"})", "http:401"},
      {500, "", "http:500"},
  };
  for (const Case& c : cases) {
    llm::Response r;
    r.status = c.status;
    r.body = c.body;
    EXPECT_EQ(support::read_refusal(r), c.want) << c.status << " " << c.body;
  }
  // Judged by status alone, 409 is a plain HTTP error here and not the closed ticket that
  // read_refusal reports.
  EXPECT_EQ(support::status_err(409), "http:409");
  EXPECT_EQ(support::status_err(413), "support:too_long");
}

TEST(SupportRules, InboxKeepsOnlyUsableElements) {
  // A ticket id must be a JSON integer that fits 64 signed bits, so the text "12", the fraction
  // and 2^63 each drop their whole element. Inside a kept element, a bad field is replaced by a
  // default instead.
  std::string text = R"({"items": [
    {"ticket_id": "12"},
    {"ticket_id": 1.5},
    {"ticket_id": 9223372036854775808},
    "text", 7, null, [],
    {"ticket_id": -3, "at": 12, "id": "x", "deleted": "yes",
     "reactions": {"user": "❤", "support": 5},
     "attachments": [
       {"id": "  a1  ", "name": " n ", "size": 10, "mime": " image/PNG ", "inline_safe": true},
       {"id": 42, "size": -5}, {"id": "z", "size": 1.5},
       {"id": ""}, {"id": true}, {"id": "LONG_ID"},
       "bare", 3]},
    {"ticket_id": 9, "author": "Анна", "text": "t", "at": "2026", "status": "open", "id": 4,
     "deleted": true, "reactions": {"user": "👍"}, "attachments": [{"id": "k"}]}
  ]})";
  // An id of 201 characters is too long, and its attachment must be missing from the result.
  text.replace(text.find("LONG_ID"), 7, std::string(201, 'A'));
  const json answer = json::parse(text);
  const std::vector<support::InboxItem> items = support::parse_inbox(answer);
  ASSERT_EQ(items.size(), 2u);
  // The numeric time and attachment id become text, and a missing author reads as "support". A
  // ticket field of the wrong type falls back to null or false, and a negative or fractional size
  // to 0. The attachment's id and mime are trimmed, the mime also lowercased, but its name keeps
  // its spaces.
  EXPECT_EQ(support::to_json(items[0]).dump(),
            "{\"ticket_id\":-3,\"author\":\"support\",\"text\":\"\",\"at\":\"12\",\"status\":\"\","
            "\"id\":null,\"deleted\":false,\"reactions\":{\"user\":\"\u2764\uFE0F\",\"support\":"
            "null},\"attachments\":[{\"id\":\"a1\",\"name\":\" n \",\"size\":10,\"mime\":"
            "\"image/png\",\"inline_safe\":true},{\"id\":\"42\",\"name\":\"\",\"size\":0,\"mime\":"
            "\"\",\"inline_safe\":false},{\"id\":\"z\",\"name\":\"\",\"size\":0,\"mime\":\"\","
            "\"inline_safe\":false}]}");
  // A deleted message loses its reactions and attachments even though the answer carried both; its
  // text stays.
  EXPECT_EQ(support::to_json(items[1]).dump(),
            "{\"ticket_id\":9,\"author\":\"Анна\",\"text\":\"t\",\"at\":\"2026\",\"status\":"
            "\"open\",\"id\":4,\"deleted\":true,\"reactions\":{\"user\":null,\"support\":null},"
            "\"attachments\":[]}");
  // An answer of another shape gives an empty list, not an error.
  for (const char* other : {"{}", "[]", R"({"items": []})", R"({"items": {}})", "null"})
    EXPECT_TRUE(support::parse_inbox(json::parse(other)).empty()) << other;
}

TEST(SupportFiles, AttachmentIdAsTheServerReadsIt) {
  // An id that reads as a signed 64-bit integer is sent as a JSON number, which drops a plus sign
  // and leading zeros. The rest stays a string unchanged: one past the largest value, a leading
  // space, or a sign with no digits.
  struct Case {
    std::string id;
    std::string json_text;
  } cases[] = {
      {"123", "123"},
      {"+5", "5"},
      {"-7", "-7"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "\"9223372036854775808\""},
      {"12a", "\"12a\""},
      {"1e3", "\"1e3\""},
      {" 1", "\" 1\""},
      {"+", "\"+\""},
      {"-", "\"-\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(supfiles::attachment_id(c.id).dump(), c.json_text) << c.id;
}

TEST(SupportFiles, RetryAfterWaits) {
  // Whole seconds are held between 1 and 300, so 0 becomes 1 and 301 becomes 300. What does not
  // parse gives 30: a date, a fraction, a negative number, and also the huge number, which
  // overflows and so does not end up at 300.
  struct Case {
    std::optional<std::string> header;
    int seconds;
  } cases[] = {
      {"0", 1},
      {"301", 300},
      {"+12", 12},
      {" 7\t", 7},
      {"-5", 30},
      {"1.5", 30},
      {"", 30},
      {std::nullopt, 30},
      {"+", 30},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 30},
      {"99999999999999999999999", 30},
  };
  for (const Case& c : cases)
    EXPECT_EQ(supfiles::retry_wait(c.header).count(), c.seconds) << c.header.value_or("(none)");
}

// The save dialog opens in the desktop's download folder: the one user-dirs.dirs names (with
// $HOME read as the home folder), else "Downloads" in the home folder.
TEST(SupportFiles, SaveDialogOpensInTheDownloadFolder) {
  using testing_support::ScopedEnv;
  testing_support::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  fs::create_directories(home);
  // HOME and the XDG folders lead into the temporary folder, so the result does not depend on the
  // desktop settings of whoever runs the test.
  ScopedEnv env("HOME", home.string());
  env.set("XDG_CONFIG_HOME", config.string());
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  struct Case {
    const char* what;
    std::optional<std::string> dirs;
    fs::path want;
  } cases[] = {
      {"no user-dirs file", std::nullopt, home / "Downloads"},
      {"under the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", home / "Загрузки"},
      {"a folder of its own", "# kept by xdg-user-dirs\nXDG_DOWNLOAD_DIR=\"/srv/incoming\"\n",
       "/srv/incoming"},
      {"other folders only", "XDG_DESKTOP_DIR=\"$HOME/Стол\"\n", home / "Downloads"},
  };
  testing_support::TestApp app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One app serves all the cases, so the previous file has to go first, or a case without one
    // would read the old setting.
    fs::remove(config / "user-dirs.dirs");
    if (c.dirs) testing_support::put_file(config / "user-dirs.dirs", *c.dirs);
    // No answer scripted: the dialog is cancelled, so nothing is downloaded.
    auto r = app.call("support_file_save", json{{"id", "7"}, {"name", "отчёт.pdf"}});
    ASSERT_TRUE(r.ok);
    auto shown = app.shell().shown_dialogs();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().kind, shell::FileDialog::Kind::SaveFile);
    EXPECT_EQ(shown.back().default_name, "отчёт.pdf");
    EXPECT_EQ(shown.back().folder, c.want.string());
    // The folder function must agree with what the dialog was given.
    EXPECT_EQ(supfiles::save_folder(), c.want.string());
  }
}

TEST(SupportFiles, SuggestedNames) {
  // Names are held to 100 bytes with a short extension kept: of 150 letters and ".pdf", 4 bytes go
  // to the extension and 96 letters remain.
  const std::string letters150(150, 'a');
  // Both slash and backslash end a folder part, and a name left empty becomes "file". In the last
  // case the stem is cut to 96 bytes, 95 letters and a space; the space goes and ".png" is put
  // back.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\docs\\report.pdf", "report.pdf"},
      {"folder/", "file"},
      {"   ", "file"},
      {letters150 + ".pdf", std::string(96, 'a') + ".pdf"},
      // The last "." begins 20 bytes before the end: no extension is kept.
      {std::string(130, 'b') + "." + std::string(19, 'c'), std::string(100, 'b')},
      // The cut ends in full stops and spaces, which go.
      {std::string(97, 'd') + ". ." + std::string(50, 'e'), std::string(97, 'd')},
      {std::string(95, 'f') + "  ..." + std::string(10, 'g') + ".png",
       std::string(95, 'f') + ".png"},
  };
  for (const Case& c : cases) EXPECT_EQ(supfiles::safe_name(c.name), c.want) << c.name;
}

class CacheFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in this fixture delete files, so each one works in a folder named after the process
    // and the test.
    dir = fs::temp_directory_path() /
          ("vorn-supfiles-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A sparse file of the given size, its times that many seconds in the past.
  fs::path aged(const std::string& name, std::uint64_t size, int seconds_ago) {
    const fs::path p = dir / name;
    { std::ofstream(p).flush(); }
    fs::resize_file(p, size);
    const timespec t{::time(nullptr) - seconds_ago, 0};
    // The pair is the access time and the modification time; setting both makes the file old by
    // either measure.
    const timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }
  fs::path dir;
};

TEST_F(CacheFolder, EvictionRemovesOldestCacheFilesOnly) {
  constexpr std::uint64_t MiB = 1 << 20;
  const fs::path oldest = aged("a.bin", 60 * MiB, 3000);
  const fs::path older = aged("b.bin", 40 * MiB, 2000);
  const fs::path old = aged("c.bin", 30 * MiB, 1000);
  // Never counted, never removed.
  const fs::path text = aged("notes.txt", 500 * MiB, 9000);
  const fs::path dot = aged(".bin", 500 * MiB, 9000);
  const fs::path upper = aged("x.BIN", 500 * MiB, 9000);
  fs::create_directory(dir / "sub.bin");
  // The link's target is the first file to be evicted, so the link is left dangling at the end.
  fs::create_symlink(oldest, dir / "link.bin");
  // Stored just now but dated oldest of all: its own store never removes it.
  const fs::path fresh = aged("new.bin", 150 * MiB, 99999);

  // The counted files add up to 60 + 40 + 30 + 150 = 280 MiB against a bound of 200. Removing the
  // oldest leaves 220, removing the next leaves 180, and eviction stops there.
  supfiles::evict_in(dir, supfiles::CACHE_BOUND, fresh);

  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(old));  // 30 + 150 is within 200 MiB
  EXPECT_TRUE(fs::exists(fresh));
  for (const fs::path& kept : {text, dot, upper, dir / "sub.bin"}) EXPECT_TRUE(fs::exists(kept));
  // exists() follows links and would report false now that the target is gone, so the link itself
  // is tested.
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
}

TEST_F(CacheFolder, StoreAboveTheBoundKeepsNothing) {
  // 2048 bytes can never fit a bound of 1024, so this entry is not kept, and storing it must not
  // stop the smaller one from being stored afterwards.
  supfiles::cache_put_in(dir, "key", "big", std::string(2048, 'x'), 1024);
  supfiles::cache_put_in(dir, "key", "small", std::string(512, 'y'), 1024);
  EXPECT_FALSE(supfiles::cache_get_in(dir, "key", "big"));
  EXPECT_EQ(supfiles::cache_get_in(dir, "key", "small"), std::string(512, 'y'));
  // Another key names other files.
  EXPECT_FALSE(supfiles::cache_get_in(dir, "other", "small"));
}

TEST_F(CacheFolder, AnotherAccountEmptiesTheCache) {
  supfiles::claim_for(dir, "first");
  supfiles::cache_put_in(dir, "first", "7", "bytes", supfiles::CACHE_BOUND);
  const fs::path file = dir / supfiles::cache_name("first", "7");
  ASSERT_TRUE(fs::exists(file));
  // Claiming the folder again for the same account must leave its files alone; only a change of
  // account empties it.
  supfiles::claim_for(dir, "first");
  EXPECT_TRUE(fs::exists(file));
  supfiles::claim_for(dir, "second");
  EXPECT_FALSE(fs::exists(file));
  // The file name depends on the account key as well as the attachment id, so equal ids of two
  // accounts do not share a file.
  EXPECT_NE(supfiles::cache_name("first", "7"), supfiles::cache_name("second", "7"));
}

}  // namespace
