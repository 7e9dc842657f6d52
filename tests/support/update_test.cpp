/*
 * Pins down the update rules with tables of inputs and expected answers: which version counts as
 * newer, which download suits a system, which version text may go into a path, and how a release
 * notes answer is parsed. Each failed row prints its input, so the row at fault can be found.
 */
#include "src/support/update.h"

#include <gtest/gtest.h>

namespace {

TEST(UpdateRules, Newer) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  // The flag says whether b is newer than a. Parts compare as numbers, so 1.2.10 beats 1.2.9, and
  // missing parts count as zero. A suffix adds nothing by itself, but the .1 after "-beta" counts
  // as a further part. A part with a leading letter or inner blank, or too long for 64 bits, must
  // not pass for an upgrade.
  for (const Case& c : std::initializer_list<Case>{{"1.2.9", "1.2.10", true},
                                                   {"1.2.3", "1.2.3", false},
                                                   {"1.2.3", "1.2.3.0", false},
                                                   {"1.2.3", "1.2.3-beta", false},
                                                   {"1.2.3", "1.2.3-beta.1", true},
                                                   {"1.9", "v2.0", false},
                                                   {"1.2", "1.2.0", false},
                                                   {"", "0.0.1", true},
                                                   {"1.0", "1. 2", false},
                                                   {"1", "007", true},
                                                   {"1.0", "1.99999999999999999999", false},
                                                   {" 0.9.2 ", "0.9.3", true},
                                                   {"1..2", "1.0.3", true}})
    EXPECT_EQ(update::newer(c.a, c.b), c.newer) << c.a << " -> " << c.b;
}

TEST(UpdateRules, FitsPlatform) {
  struct Case {
    const char* url;
    const char* os;
    bool fits;
  };
  // The ending is matched without regard to case and taken before any query or fragment:
  // "a.exe?.deb" is still an .exe and is refused on linux. An address with no telling ending, even
  // an empty one, fits.
  for (const Case& c : std::initializer_list<Case>{
           {"https://x/a.msi", "linux", false},
           {"https://x/a.EXE", "linux", false},
           {"https://x/a.DMG?x=1#f", "linux", false},
           {"https://x/a.DMG?x=1#f", "darwin", true},
           {"https://x/a.AppImage", "linux", true},
           {"https://x/a.AppImage", "darwin", false},
           {"https://x/a.deb", "windows", false},
           {"https://x/a.tar.gz", "linux", true},
           {"https://x/latest", "windows", true},
           {"", "macos", true},
           {"https://x/a.exe?.deb", "linux", false},
       })
    EXPECT_EQ(update::fits_platform(c.url, c.os), c.fits) << c.url << " " << c.os;

  for (const char* good : {"0.9.296", "1.0.0-rc.1+build-7"})
    EXPECT_TRUE(update::path_safe_version(good)) << good;
  // Besides the empty text, each of these holds a blank, slash, question mark, hash or percent
  // sign, which could change the address it is put into.
  for (const char* bad : {"", "1.0 ", "../x", "1.0?a=b", "1/2", "1#2", "1%2F"})
    EXPECT_FALSE(update::path_safe_version(bad)) << bad;
}

TEST(UpdateRules, ReleaseNotesAnswer) {
  auto notes = update::parse_release_notes(
      R"({"items":[{"version":"1.1","notes":" a ","released_at":-5,"x":1},{"version":"  "},)"
      R"({"version":"1.2","notes_en":"b","released_at":9223372036854775807}],"other":true})");
  ASSERT_TRUE(notes);
  // Three items go in and two come out, since the one whose version is only blanks is skipped.
  // Unknown keys are ignored.
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].notes, " a ");
  EXPECT_EQ((*notes)[0].released_at, -5);
  EXPECT_EQ((*notes)[1].notes, "");
  EXPECT_EQ((*notes)[1].notes_en, "b");
  EXPECT_EQ((*notes)[1].released_at, INT64_MAX);
  // Missing or empty items is a valid answer with no notes, not an error.
  for (const char* empty : {"{}", R"({"items":[]})", " {} \n"}) {
    auto r = update::parse_release_notes(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty());
  }
  // One bad item fails the whole answer. A missing version is an error though a blank one is
  // skipped, and 9223372036854775808 is one past the largest time accepted above. Repeated keys
  // and trailing text are refused too.
  for (const char* bad : {R"({"items":[{"notes":"x"}]})", R"({"items":[{"version":"1","released_at":1.5}]})",
                          R"({"items":[{"version":"1","released_at":"5"}]})",
                          R"({"items":[{"version":"1","released_at":9223372036854775808}]})",
                          R"([{"version":"1"}])", R"({"items":{}})", R"({"items":[],"items":[]})",
                          R"({"items":[]} x)", "", "null"})
    EXPECT_EQ(update::parse_release_notes(bad).error(), "net:parse") << bad;
}

}  // namespace
