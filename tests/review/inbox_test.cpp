// The inbox round without a server: the download plan over every registry state, the release
// of held staging folders, expiry records, the logged form of unknown statuses, what counts as
// a new link request or extension ask, and the drafts' limits.

#include "src/review/inbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/net/netlog.h"
#include "src/review/cache.h"
#include "src/review/links.h"
#include "src/review/threads.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using fb::json;
using fb::engine::InboxPlan;
using Local = fb::LocalState;

// The thread id is fixed at 7, so every 7 in the expected downloads and expiries below comes from
// here or from entry().
json thread(const char* direction, json versions) {
  return json{{"thread_id", 7}, {"direction", direction}, {"versions", std::move(versions)}};
}

// Only the identity and the local state are set. Files, digests, n and expiry marks keep their
// defaults, so a test that depends on one of them has to set it itself.
fb::RegEntry entry(fb::DlKind kind, std::int64_t id, Local local) {
  fb::RegEntry e;
  e.kind = kind;
  e.id = id;
  e.thread_id = 7;
  e.local = local;
  return e;
}

// Every row of the plan's decision: registry state, quick check, wanted or expired status.
TEST(ReviewInboxPlan, DecidesByEntryCheckAndStatus) {
  // A version leads to at most one outcome: a download, an expiry record or nothing. The loop
  // below checks both lists for each row, so a plan that fills the wrong one also fails.
  enum class Out { None, Download, Expired };
  struct Case {
    const char* what;
    std::optional<Local> registered;  // none: no entry
    Local check;                      // what the quick check finds
    const char* status;
    Out out;
  } cases[] = {
      {"new waiting", std::nullopt, Local::Ok, "waiting", Out::Download},
      {"new answered", std::nullopt, Local::Ok, "answered", Out::Download},
      {"new uploading", std::nullopt, Local::Ok, "uploading", Out::None},
      {"new expired", std::nullopt, Local::Ok, "expired", Out::None},
      {"intact answered", Local::Ok, Local::Ok, "answered", Out::None},
      {"intact expired", Local::Ok, Local::Ok, "expired", Out::None},
      {"broken waiting", Local::Ok, Local::Missing, "waiting", Out::Download},
      {"broken expired", Local::Ok, Local::Missing, "expired", Out::Expired},
      {"broken withdrawn", Local::Ok, Local::Missing, "withdrawn", Out::None},
      {"missing downloaded", Local::Missing, Local::Ok, "downloaded", Out::Download},
      {"missing expired", Local::Missing, Local::Ok, "expired", Out::Expired},
      {"missing unknown", Local::Missing, Local::Ok, "archived", Out::None},
      {"gone waiting", Local::Gone, Local::Gone, "waiting", Out::Download},
      {"gone expired", Local::Gone, Local::Gone, "expired", Out::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, fb::RegEntry> received;
    // The key is a kind letter and the id, "v:5" for version 5 and "a:9" for answer 9. The plan
    // finds the entry by this key, so it has to agree with the kind and id stored inside.
    if (c.registered) received["v:5"] = entry(fb::DlKind::Version, 5, *c.registered);
    // The lambda sets this through its reference capture, which shows whether the plan asked about
    // the files at all, apart from what it then decided.
    bool checked = false;
    const InboxPlan plan = fb::engine::plan_inbox(
        {thread("in",
                json::array({json{
                    {"version_id", 5}, {"n", 2}, {"status", c.status}, {"expires_at", 99}}}))},
        received, [&](const fb::RegEntry&) {
          checked = true;
          return c.check;
        });
    // The check runs only for entries stored as ok.
    EXPECT_EQ(checked, c.registered == Local::Ok);
    if (c.out == Out::Download) {
      ASSERT_EQ(plan.downloads.size(), 1u);
      // The values are kind, id, thread, n and expiry: 5, 2 and 99 come from the version object, 7
      // from the thread around it.
      EXPECT_EQ(plan.downloads[0], (InboxPlan::Download{fb::DlKind::Version, 5, 7, 2, 99}));
    } else {
      EXPECT_TRUE(plan.downloads.empty());
    }
    // An expiry is planned only where an entry exists whose files are not intact and which is not
    // yet marked gone. A version never received, or one already gone, has nothing left to record.
    if (c.out == Out::Expired)
      EXPECT_EQ(plan.expired, (std::vector<InboxPlan::Expired>{{fb::DlKind::Version, 5, 7, 2}}));
    else
      EXPECT_TRUE(plan.expired.empty());
  }
}

// Direction decides what is fetched: "in" threads give versions, "out" threads give the answers
// nested in versions. Another direction, or none, gives nothing. Ids must be whole numbers above
// 0, so 0 and 6.5 are skipped, as are list items that are not objects.
TEST(ReviewInboxPlan, AnswersDirectionsAndIds) {
  const auto none = [](const fb::RegEntry&) { return Local::Ok; };
  const std::vector<json> threads = {
      thread("out", json::array({json{{"version_id", 1}, {"status", "answered"}},
                                 json{{"version_id", 2},
                                      {"n", 3},
                                      {"answer", json{{"answer_id", 40}, {"status", "sent"}}}}})),
      thread("sideways", json::array({json{{"version_id", 3}, {"status", "waiting"}}})),
      json{{"thread_id", 8}, {"versions", json::array({json{{"version_id", 4}}})}},
      thread("in", json::array({json{{"version_id", 0}, {"status", "waiting"}}, json(5),
                                json{{"version_id", 6.5}, {"status", "waiting"}}})),
      json("not a thread"),
  };
  const InboxPlan plan = fb::engine::plan_inbox(threads, {}, none);
  // Version 1 is "answered" but carries no answer object, so it adds nothing. Answer 40 takes n 3
  // from version 2, which holds it, and with no expires_at its expiry stays empty.
  EXPECT_EQ(plan.downloads,
            (std::vector<InboxPlan::Download>{{fb::DlKind::Answer, 40, 7, 3, std::nullopt}}));
  EXPECT_TRUE(plan.expired.empty());
}

class ReviewInboxFiles : public testing::Test {
 protected:
  fb::FbDirs dirs() const { return fb::FbDirs{tmp.path(), tmp.path() / "files"}; }
  // Reads the registry from disk on each call, so the assertions see what the engine saved and not
  // the object the test built.
  fb::Registry registry() const { return fb::store::load_registry_in(dirs()); }

  fs::path file(const std::string& name, std::string_view body) {
    const fs::path p = tmp.path() / "files" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned. Binary mode keeps the file size equal to body.size().
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }

  // The recorded size matches the file just written and no digest is set, so the size is what a
  // test changes to make an entry look broken.
  fb::RegFile reg_file(const std::string& name, std::string_view body) {
    fb::RegFile f;
    f.name = name;
    f.path = file(name, body).string();
    f.size = body.size();
    return f;
  }

  testing_support::TempDir tmp;
};

TEST_F(ReviewInboxFiles, ExpiryMarksGoneOnlyWhenFilesBroke) {
  fb::Registry reg;
  fb::RegEntry intact = entry(fb::DlKind::Version, 1, Local::Ok);
  intact.files = {reg_file("a", "12"), reg_file("b", "123")};
  fb::RegEntry broken = intact;
  broken.id = 2;
  // File "b" holds the 3 bytes "123", so a recorded size of 4 breaks this entry, while the intact
  // one points at the very same files and still matches.
  broken.files[1].size = 4;
  reg.items["v:1"] = intact;
  reg.items["v:2"] = broken;
  ASSERT_TRUE(fb::store::save_registry_in(dirs(), reg));

  fb::engine::mark_server_expired(dirs(), fb::DlKind::Version, 1, 7, 1);
  fb::engine::mark_server_expired(dirs(), fb::DlKind::Version, 2, 7, 1);
  // No entry "a:9" exists, so the call creates one that is gone and has no files. By the "gone
  // expired" row above, the plan then leaves that answer alone.
  fb::engine::mark_server_expired(dirs(), fb::DlKind::Answer, 9, 7, 3);
  const fb::Registry after = registry();
  EXPECT_TRUE(after.items.at("v:1").server_expired);
  // Intact files stay usable after the server expires them; only the mark is kept beside them.
  EXPECT_EQ(after.items.at("v:1").local, Local::Ok);
  EXPECT_EQ(after.items.at("v:2").local, Local::Gone);
  const fb::RegEntry& fresh = after.items.at("a:9");
  EXPECT_EQ(fresh.kind, fb::DlKind::Answer);
  EXPECT_EQ(fresh.n, 3);
  EXPECT_TRUE(fresh.server_expired);
  EXPECT_EQ(fresh.local, Local::Gone);
  EXPECT_TRUE(fresh.files.empty());
}

TEST_F(ReviewInboxFiles, ExpiryIsCopiedFromTheCache) {
  fb::Registry reg;
  reg.items["v:1"] = entry(fb::DlKind::Version, 1, Local::Ok);
  reg.items["a:4"] = entry(fb::DlKind::Answer, 4, Local::Ok);
  // The cache below gives the same 500, so for this entry the expired status is the only news.
  reg.items["a:4"].expires_at = 500;
  ASSERT_TRUE(fb::store::save_registry_in(dirs(), reg));
  fb::Cache cache;
  cache.threads["7"] = thread(
      "out", json::array({json{
                 {"version_id", 1},
                 {"expires_at", 300},
                 {"answer", json{{"answer_id", 4}, {"expires_at", 500}, {"status", "expired"}}}}}));
  ASSERT_TRUE(fb::store::save_cache_in(dirs(), cache));
  fb::engine::note_expired_from_cache(dirs());
  const fb::Registry after = registry();
  // The date comes from the version object. That object has no status, so a date alone does not
  // mark the entry as expired.
  EXPECT_EQ(after.items.at("v:1").expires_at, 300);
  EXPECT_FALSE(after.items.at("v:1").server_expired);
  EXPECT_TRUE(after.items.at("a:4").server_expired);
  EXPECT_EQ(after.items.at("a:4").local, Local::Ok);

  // Nothing matching: the registry file is not written again.
  fs::remove(tmp.path() / "registry.json");
  cache.threads["7"] = thread("in", json::array({json{{"version_id", 77}, {"expires_at", 1}}}));
  ASSERT_TRUE(fb::store::save_cache_in(dirs(), cache));
  fb::engine::note_expired_from_cache(dirs());
  // A save would have created the file again, so its absence shows that nothing was written.
  EXPECT_FALSE(fs::exists(tmp.path() / "registry.json"));
}

// Held staging folders: released by an answer or a later version; only a folder strictly inside
// tmp is deleted.
TEST_F(ReviewInboxFiles, HeldMediaIsReleasedAndOnlyTmpFoldersGo) {
  const fs::path tmpdir = tmp.path() / "tmp";
  const fs::path inside = tmpdir / "stage-1";
  const fs::path outside = tmp.path() / "elsewhere";
  fs::create_directories(inside);
  fs::create_directories(outside);
  std::ofstream(inside / "a.mp4") << "x";
  auto sent = [](std::int64_t id, std::int64_t thread, std::int64_t n, const fs::path& assets) {
    fb::SentEntry e;
    e.version_id = id;
    e.thread_id = thread;
    e.n = n;
    fb::Prep prep;
    prep.kind = "transcode";
    // The folder to delete is taken from "assets" in the prep's snapshot.
    prep.snapshot = json{{"assets", assets.string()}};
    e.prep = prep;
    return e;
  };
  fb::Registry reg;
  // Entry 12 on the same thread has n 2 against 1 here, which is enough for release although the
  // cache lists no version 11.
  reg.sent["11"] = sent(11, 7, 1, inside);   // a later version exists
  reg.sent["12"] = sent(12, 7, 2, tmpdir);   // newest, but answered: tmp itself stays
  reg.sent["13"] = sent(13, 8, 1, outside);  // withdrawn: outside tmp stays
  reg.sent["14"] = sent(14, 9, 1, inside);   // newest and waiting: held
  ASSERT_TRUE(fb::store::save_registry_in(dirs(), reg));
  fb::Cache cache;
  cache.threads["7"] =
      thread("out", json::array({json{{"version_id", 12}, {"status", "answered"}}}));
  // This thread has neither thread_id nor direction; the map key "8" alone identifies it, both for
  // the release and for can_reupload.
  cache.threads["8"] = json{
      {"versions",
       json::array({json{{"version_id", 13}, {"status", "withdrawn"}, {"can_reupload", true}}})}};
  ASSERT_TRUE(fb::store::save_cache_in(dirs(), cache));

  fb::engine::release_held(dirs());
  const fb::Registry after = registry();
  EXPECT_FALSE(after.sent.at("11").prep);
  EXPECT_FALSE(after.sent.at("12").prep);
  // The prep is dropped even when its folder has to stay on disk.
  EXPECT_FALSE(after.sent.at("13").prep);
  EXPECT_TRUE(after.sent.at("14").prep);
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(tmpdir));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(fb::engine::can_reupload(cache.threads, 8, 13),
            (std::pair<std::string, bool>{"withdrawn", true}));
  // An unknown version gives an empty result, distinct from a known one whose flag is false.
  EXPECT_FALSE(fb::engine::can_reupload(cache.threads, 8, 99));
}

TEST(ReviewInboxStatuses, UnknownTextsAreCleanedAndLogged) {
  struct Case {
    std::string text, clean;
  } cases[] = {
      {"archived", "archived"},
      {"in review!", "inreview"},
      {std::string(60, 'q'), std::string(40, 'q')},
      {"статус_x", "_x"},
  };
  // Spaces, punctuation and letters outside ASCII are dropped, the underscore stays, and the
  // result is cut at 40: 60 letters become 40.
  for (const Case& c : cases) EXPECT_EQ(fb::engine::clean_status(c.text), c.clean) << c.text;

  fb::engine::note_unknown_statuses(
      {json{{"thread_id", 1},
            {"status", "archived"},
            {"direction", 3},
            {"versions", json::array({json{{"status", "waiting"}}})}}});
  // Only the newest line is read, so a line logged afterwards for the numeric direction or the
  // known "waiting" would fail the check.
  const auto lines = net::tail(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("фидбэк: неизвестный статус thread: «archived» — показан как есть"),
            std::string::npos)
      << lines[0];
}

TEST(ReviewLinksNews, RequestsAndAsksAgainstThePreviousLinks) {
  auto links = [](json accept) { return json{{"accept_from", std::move(accept)}}; };
  const json first = links(json::array({
      json{{"link_id", 1}, {"status", "pending"}, {"name", "Аня"}},
      json{{"link_id", 2}, {"status", "pending"}},
      json{{"link_id", 3}, {"status", "allowed"}, {"extend_asked_at", 100}, {"name", "Боря"}},
      json{{"link_id", 7.5}, {"status", "pending"}},
      json{{"status", "pending"}},
      json{{"link_id", 4}, {"status", "allowed"}, {"extend_asked_at", 0}},
  }));
  // With null as the previous links every valid pending link is new. The result keeps only the id
  // and the name, and a link without a name gets null.
  EXPECT_EQ(fb::new_requests(nullptr, first),
            (std::vector<json>{json{{"link_id", 1}, {"name", "Аня"}},
                               json{{"link_id", 2}, {"name", nullptr}}}));
  // A previous value that is not an object counts as no links. Link 4 is left out because an asked
  // time of 0 means no ask.
  EXPECT_EQ(fb::new_extend_asks(json("odd"), first),
            (std::vector<json>{json{{"link_id", 3}, {"name", "Боря"}}}));
  EXPECT_TRUE(fb::new_requests(first, first).empty());
  EXPECT_TRUE(fb::new_extend_asks(first, first).empty());
  const json again = links(json::array({
      json{{"link_id", 3}, {"status", "allowed"}, {"extend_asked_at", 200}},
  }));
  // Link 3 asked at 100 before and at 200 now, so a later time on a known link is a new ask.
  EXPECT_EQ(fb::new_extend_asks(first, again).size(), 1u);
}

std::string chars(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ReviewDrafts, LimitsAndRemoval) {
  fb::store::Drafts drafts;
  fb::store::put_draft(drafts, -5, "  слово ");
  EXPECT_EQ(drafts.at("-5"), "  слово ");
  // A draft that is too long is cut to 4000 letters, not refused as a message is.
  fb::store::put_draft(drafts, 1, chars("a", 4001));
  EXPECT_EQ(drafts.at("1").size(), 4000u);
  // Each of these letters takes four bytes, so 16000 bytes are kept whole: the limit counts
  // letters.
  fb::store::put_draft(drafts, 2, chars("😀", 4000));
  EXPECT_EQ(drafts.at("2"), chars("😀", 4000));
  // Text of white space alone removes the stored draft, though blanks around real text are kept,
  // as for -5.
  fb::store::put_draft(drafts, 1, " \n\t ");
  EXPECT_FALSE(drafts.contains("1"));

  // Full: the smallest id goes, a key that is not a number counting as 0.
  fb::store::Drafts full;
  full["x"] = "odd";
  // Ids 1 to 499 and "x" make exactly 500 drafts, the most that are kept.
  for (int i = 1; i < 500; ++i) full[std::to_string(i)] = "d";
  fb::store::Drafts dropped_odd = full;
  // Among 0 for "x", 1 to 499 and 1000 the smallest is "x", so it makes room.
  fb::store::put_draft(dropped_odd, 1000, "new");
  EXPECT_EQ(dropped_odd.size(), 500u);
  EXPECT_FALSE(dropped_odd.contains("x"));
  fb::store::Drafts dropped_new = full;
  // Here -1 is below the 0 of "x", so the new draft itself is the one dropped.
  fb::store::put_draft(dropped_new, -1, "new");
  EXPECT_FALSE(dropped_new.contains("-1"));
  EXPECT_TRUE(dropped_new.contains("x"));
}

}  // namespace
