// The exchange's send rules (safe names, kinds, limits, tiers, the files a refused commit wants
// again), transfer codes, and the upload body's pieces over real files, a read failure included.

#include "src/review/rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/review/xfer.h"
#include "tests/support/test_app.h"

namespace {

using fb::json;
using fb::rules::safe_file_name;
using testing_support::put_file;
using testing_support::TempDir;

// Runs the rules against tables of inputs and expected answers, then reads temporary files through
// an upload body. For the body, a test opens a file, hands it over with a counter that both share,
// drains it piece by piece, and compares the piece sizes, the bytes, the counter and whether the
// file was closed. The read function can be replaced, which lets one test fail in mid-file. That
// replacement keeps its state in globals that are not reset, so it fits a single drain per
// process.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts code points, not bytes, since the length rule for names has a limit in each.
std::size_t chars(std::string_view s) {
  return text::code_points(s).size();
}

TEST(ReviewRules, SafeFileNames) {
  // Long enough to be cut at 120 characters. ".mp4" leaves 116 for the stem and ".012345678", 10
  // bytes with its dot, leaves 110. One byte more and it no longer counts as an extension, so the
  // plain cut applies.
  const std::string stem200 = repeat("a", 200);
  struct Case {
    std::string name, want;
  };
  // The part after the last slash or backslash is kept, forbidden characters become "_", and
  // blanks and dots at the end go. A Windows device name before the first dot gets a "_" in front:
  // com0 counts as one, COM10 and console do not. If nothing is left, the name is "file".
  const std::vector<Case> cases = {
      {"../x/a:b?.txt", "a_b_.txt"},
      {"C:\\dir\\con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"COM10.txt", "COM10.txt"},
      {"com0", "_com0"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"nul.", "_nul"},
      {"console", "console"},
      {" name. . ", "name"},
      {"...", "file"},
      {"", "file"},
      {"dir/", "file"},
      {"a\tb", "a_b"},
      {"é<é>", "é_é_"},
      {"a\x7f"
       "b\xc2\x85"
       "c\xc2\x9f"
       "d\xc2\xa0"
       "e",
       "a_b_c_d\xc2\xa0"
       "e"},                                           // C1 controls
      {"\xc2\xa0\xe3\x80\x80имя\xe2\x80\x83", "имя"},  // Unicode blanks trimmed
      {"\"|*", "___"},
      {stem200 + ".mp4", repeat("a", 116) + ".mp4"},
      {stem200 + ".0123456789", repeat("a", 120)},  // the extension would be 11 bytes
      {stem200 + ".012345678", repeat("a", 110) + ".012345678"},
      {repeat("a", 120), repeat("a", 120)},
      {repeat("ж", 120), repeat("ж", 120)},  // 240 bytes: as it is
  };
  for (const Case& c : cases) EXPECT_EQ(safe_file_name(c.name), c.want) << c.name;
  // Four-byte letters: 120 of them would not fit a file name's 255 bytes.
  const std::string wide = safe_file_name(repeat("\xF0\x9F\x98\x80", 130) + ".mp4");
  EXPECT_LE(wide.size(), 240u);
  EXPECT_TRUE(wide.ends_with(".mp4"));
  // The byte limit decides here: 59 letters of 4 bytes are 236, and ".mp4" makes 240. A sixtieth
  // letter would give 244, although 64 characters are well under 120.
  EXPECT_EQ(chars(wide), 59u + 4u);
  // Never empty, never a path, the same input the same name.
  for (const char* odd : {"/", "\\", ".", "..", " ", "\x01", "a/.."})
    EXPECT_EQ(safe_file_name(odd).find_first_of("/\\"), std::string::npos) << odd;
  // The last part is "..", which is trimmed to nothing and so gets the fallback name.
  EXPECT_EQ(safe_file_name("a/.."), "file");
}

TEST(ReviewRules, KindsTiersAndLimits) {
  using fb::rules::check_kind;
  using fb::rules::parse_tier;
  using fb::rules::Tier;
  using V = std::vector<std::string>;
  struct KindCase {
    const char* kind;
    V roles;
    bool ok;
  };
  // A video takes exactly one file, images take one or more of the role "image", and a frame may
  // mix "frame_full" with "image". Kinds are matched by case.
  const std::vector<KindCase> kinds = {
      {"video", {"video"}, true},
      {"video", {"video", "image"}, false},
      {"video", {"image"}, false},
      {"video", {}, false},
      {"images", {"image", "image"}, true},
      {"images", {}, false},
      {"images", {"image", "frame_full"}, false},
      {"frame", {"frame_full", "image"}, true},
      {"frame", {}, false},
      {"frame", {"video"}, false},
      {"Video", {"video"}, false},
      {"other", {"video"}, false},
  };
  for (const KindCase& c : kinds) {
    const auto got = check_kind(c.kind, c.roles);
    EXPECT_EQ(got.has_value(), c.ok) << c.kind << " " << c.roles.size();
    if (!got) {
      EXPECT_EQ(got.error(), "kind_mismatch");
    }
  }

  // A missing or empty tier means the standard one, while an unknown word gives no tier, so a
  // caller can tell a bad value from an absent one.
  EXPECT_EQ(parse_tier(std::nullopt), Tier::Standard);
  EXPECT_EQ(parse_tier(""), Tier::Standard);
  EXPECT_EQ(parse_tier("standard"), Tier::Standard);
  EXPECT_EQ(parse_tier("high"), Tier::High);
  EXPECT_EQ(parse_tier("High"), std::nullopt);
  EXPECT_EQ(parse_tier(" high"), std::nullopt);

  using Files = std::vector<std::pair<std::uint64_t, std::string>>;
  using fb::rules::Breach;
  // Small numbers keep the cases readable. The high tier's video limit is left unset at first, so
  // even the largest size passes there until it is set below.
  fb::Limits limits;
  limits.images_max = 3;
  limits.video_bytes = 100;
  limits.image_bytes = 10;
  struct LimitCase {
    const char* what;
    Files files;
    Tier tier;
    std::optional<Breach> breach;
  };
  // For "too_large" a breach holds the limit, the size found and the file's position from zero: 11
  // over 10 at position 3. The number of images is checked before sizes, so the 1000-byte image is
  // not what gets reported. "frame_full" counts as an image, and a role such as "notes" has no
  // size limit.
  const std::vector<LimitCase> cases = {
      {"no files", {}, Tier::Standard, std::nullopt},
      {"a video at its limit", {{100, "video"}}, Tier::Standard, std::nullopt},
      {"a video one over", {{101, "video"}}, Tier::Standard, Breach{"too_large", 100, 101, 0}},
      {"no high limit", {{UINT64_MAX, "video"}}, Tier::High, std::nullopt},
      {"four images before any size",
       {{1000, "image"}, {1, "frame_full"}, {1, "image"}, {1, "image"}},
       Tier::Standard,
       Breach{"too_many_images", 3, 4, 4}},
      {"the first large image",
       {{5, "other"}, {1 << 20, "notes"}, {10, "image"}, {11, "frame_full"}},
       Tier::Standard,
       Breach{"too_large", 10, 11, 3}},
  };
  for (const LimitCase& c : cases) {
    const auto got = fb::rules::check_limits(c.files, limits, c.tier);
    EXPECT_EQ(got.has_value(), !c.breach) << c.what;
    if (!got && c.breach) {
      EXPECT_EQ(got.error(), *c.breach) << c.what;
    }
  }
  limits.video_bytes_high = 200;
  EXPECT_EQ(fb::rules::check_limits(Files{{201, "video"}}, limits, Tier::High).error(),
            (Breach{"too_large", 200, 201, 0}));
  EXPECT_TRUE(fb::rules::check_limits(Files{{200, "video"}}, fb::Limits{}, Tier::High));
}

TEST(ReviewRules, FilesARefusedCommitWantsAgain) {
  using fb::rules::commit_refusal_files;
  using Ids = std::vector<std::int64_t>;
  const Ids missing = {1, 2};
  // A size mismatch concerns the one file named with it, so without an id nothing is sent again
  // and the missing list is ignored. For an incomplete upload it is the other way round, and other
  // codes ask for no file.
  EXPECT_EQ(commit_refusal_files("size_mismatch", missing, std::nullopt), Ids{});
  EXPECT_EQ(commit_refusal_files("size_mismatch", missing, 5), Ids{5});
  EXPECT_EQ(commit_refusal_files("upload_incomplete", missing, 5), (Ids{1, 2}));
  EXPECT_EQ(commit_refusal_files("expired", missing, 5), Ids{});
  const auto refusal = [](const char* code, const char* data) {
    return fb::api::FbError{code, "", *jsonx::parse_strict(data), 409};
  };
  // Only whole numbers are taken from the answer: the text "8" and 9.5 are dropped, which leaves 7
  // and 9.
  EXPECT_EQ(commit_refusal_files(refusal("upload_incomplete", R"({"missing":[7,"8",9.5,9]})")),
            (Ids{7, 9}));
  EXPECT_EQ(commit_refusal_files(refusal("size_mismatch", R"({"file_id":"5"})")), Ids{});
  // A negative id is passed on as it is; only the type is checked.
  EXPECT_EQ(commit_refusal_files(refusal("size_mismatch", R"({"file_id":-5})")), Ids{-5});
  EXPECT_EQ(commit_refusal_files(refusal("upload_incomplete", "{}")), Ids{});
}

TEST(ReviewTransfers, CodesAndThePreparedFilesPlace) {
  EXPECT_EQ(fb::XErr::http(503).code(), "http:503");
  EXPECT_EQ(fb::XErr::of_code("net:timeout").code(), "net:timeout");
  // The detail given to the constructor does not become part of the code, so callers can compare
  // codes exactly.
  EXPECT_EQ(fb::XErr::local_changed("size 3 != 4").code(), "local:changed");
  EXPECT_EQ(fb::XErr::disk_io("EIO").code(), "disk:io");
  // The job id goes through the file name rule, so "../a:b" becomes "a_b" and the path cannot
  // leave tmp.
  EXPECT_EQ(fb::xfer::tmp_path("/e", "../a:b"), std::filesystem::path("/e/tmp/a_b.mp4"));
}

// The pieces an upload body hands on, read from a real file with a buffer as large as the
// transfer's.
struct Pieces {
  std::vector<std::size_t> sizes;
  std::string bytes;
  std::optional<std::string> error;
};

Pieces drain(fb::xfer::UploadBody& body) {
  Pieces out;
  std::vector<char> buf(llm::STREAM_PIECE * 2);
  // The largest file here needs three pieces and one call for the end. The cap keeps a body that
  // never reports its end from hanging the test.
  for (int i = 0; i < 100; ++i) {
    auto got = body.next(buf);
    if (!got) {
      out.error = got.error();
      // Goes on after an error on purpose, so that any piece handed out after it would show up in
      // the sizes.
      continue;
    }
    if (*got == 0) break;
    out.sizes.push_back(*got);
    out.bytes.append(buf.data(), *got);
  }
  return out;
}

std::shared_ptr<fb::xfer::UploadBody> open_body(const std::filesystem::path& path,
                                                std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                fb::xfer::UploadBody::ReadFn read = nullptr) {
  auto file = storage::open_regular(path);
  EXPECT_TRUE(file.has_value()) << path;
  // The body takes over the open file and closes it itself. The counter stays shared, so the test
  // can read it while the body lives.
  return std::make_shared<fb::xfer::UploadBody>(std::move(*file), std::move(counter), read);
}

// Globals, because the replacement has the parameters of read() and no room for state of its own.
int failing_fd = -1;
int reads = 0;
// Fails the third read with EIO and remembers which descriptor it read.
ssize_t fail_third(int fd, void* buf, std::size_t n) {
  failing_fd = fd;
  // Two reads succeed first, so the failure comes with data already handed on. errno is set before
  // returning because that is where the reason for a failed read is looked up.
  if (++reads == 3) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, buf, n);
}

TEST(ReviewTransfers, TheUploadBodyInPiecesOfAQuarterMebibyte) {
  TempDir dir;
  std::string content(600'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 262144, so swapped or repeated
  // pieces would not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  put_file(dir.path() / "big", content);
  put_file(dir.path() / "empty", "");

  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto body = open_body(dir.path() / "big", counter);
  EXPECT_EQ(body->size(), 600'000u);
  Pieces got = drain(*body);
  // Twice 262144 is 524288, and the remaining 75712 bytes make up 600000.
  EXPECT_EQ(got.sizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
  EXPECT_EQ(got.bytes, content);
  EXPECT_EQ(counter->load(), 600'000u);
  EXPECT_FALSE(body->is_open()) << "the end closes the file";
  // The length is still known after the file has been closed.
  EXPECT_EQ(fb::xfer::body_source(body).length, 600'000u);

  auto empty_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto empty = open_body(dir.path() / "empty", empty_counter);
  got = drain(*empty);
  // The very first call reports the end, so no empty piece is handed on, and the file is closed
  // all the same.
  EXPECT_TRUE(got.sizes.empty());
  EXPECT_EQ(empty_counter->load(), 0u);
  EXPECT_FALSE(empty->is_open());

  // A small buffer reads no more than it holds; the counter counts what was read.
  auto small_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto small = open_body(dir.path() / "big", small_counter);
  std::vector<char> buf(1000);
  EXPECT_EQ(small->next(buf).value_or(0), 1000u);
  EXPECT_EQ(small_counter->load(), 1000u);

  // A read failing mid-file: the error once, the file closed at once, nothing after it.
  auto failing_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto failing = open_body(dir.path() / "big", failing_counter, &fail_third);
  got = drain(*failing);
  EXPECT_EQ(got.sizes, (std::vector<std::size_t>{262'144, 262'144}));
  EXPECT_EQ(got.error, storage::os_error(EIO));
  // The two full pieces before the failure; the failed read adds nothing.
  EXPECT_EQ(failing_counter->load(), 524'288u);
  EXPECT_FALSE(failing->is_open());
  // F_GETFD fails on a number that is not open. Nothing may open a file between the drain and this
  // check, since the system could give out the same number again.
  EXPECT_EQ(::fcntl(failing_fd, F_GETFD), -1) << "the descriptor is closed";
}

}  // namespace
