// The journal's job operations on real engine files: what a message may be, duplicate
// downloads, a download's failure and its outcome, dropping every copy of a job, the seen mark,
// the check of received entries against files changed on disk, and the upload source of a chosen
// file with its media type.

#include "src/review/jobs.h"

#include <gtest/gtest.h>

#include "src/review/cache.h"
#include "src/review/journal.h"
#include "src/review/registry.h"
#include "src/review/rules.h"
#include "src/store/sha256.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using fb::FbError;
using fb::json;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class ReviewJobs : public testing::Test {
 protected:
  fb::FbDirs dirs() const { return fb::FbDirs{tmp.path(), tmp.path() / "files"}; }
  fb::Journal journal() const { return fb::store::load_journal_in(dirs()); }

  fb::FbCtx ctx() {
    auto sink = std::make_shared<const std::function<void(std::string_view, json)>>(
        [this](std::string_view kind, json payload) {
          fb::emit_event([this](std::string_view, const json& p) { events.push_back(p); }, kind,
                         std::move(payload));
        });
    return fb::FbCtx{dirs(), fb::Api{"sk-test"}, std::move(sink)};
  }

  testing_support::TempDir tmp;
  std::vector<json> events;
};

// 1 to 4000 letters (not bytes) on a thread above 0; anything else queues nothing.
TEST_F(ReviewJobs, MessagesMustFit) {
  struct Case {
    const char* what;
    std::int64_t thread;
    std::string text;
    bool queued;
  } cases[] = {
      {"4000 letters outside ASCII", 3, repeat("ж", 4000), true},
      {"4000 letters of four bytes", 3, repeat("😀", 4000), true},
      {"one letter, white space kept", 3, " a ", true},
      {"4001 letters", 3, repeat("ж", 4001), false},
      {"empty", 3, "", false},
      {"thread 0", 0, "привет", false},
      {"a negative thread", -4, "привет", false},
  };
  std::size_t want = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = fb::engine::enqueue_message(tmp.path(),
                                          fb::MsgRequest{c.thread, c.text, 9, json{{"t", 1.5}}});
    const fb::Journal j = journal();
    if (!c.queued) {
      ASSERT_FALSE(id);
      EXPECT_EQ(fb::api::write_error(id.error()),
                (json{{"http", 0}, {"code", "bad_request"}, {"message", ""}, {"data", nullptr}}));
      EXPECT_EQ(j.msgs.size(), want);
      continue;
    }
    ASSERT_TRUE(id);
    ASSERT_EQ(j.msgs.size(), ++want);
    const fb::MsgJob& job = j.msgs.back();
    EXPECT_EQ(job.id, *id);
    EXPECT_EQ(job.idem, *id);
    EXPECT_TRUE(fb::store::is_uuid_form(job.id));
    EXPECT_EQ(job.text, c.text);
    EXPECT_EQ(job.thread_id, c.thread);
    EXPECT_EQ(job.version_id, 9);
    EXPECT_EQ(job.anchor, (json{{"t", 1.5}}));
    EXPECT_GT(job.created_at, 0);
    EXPECT_EQ(job.fails, 0u);
    EXPECT_FALSE(job.stuck);
  }
}

// A journal that cannot be saved refuses the message with "disk:io" and keeps what it held.
TEST_F(ReviewJobs, AMessageThatCannotBeSavedIsNotQueued) {
  ASSERT_TRUE(fb::engine::enqueue_message(tmp.path(), fb::MsgRequest{3, "первое", {}, nullptr}));
  std::expected<std::string, FbError> id;
  {
    // The journal with a second message no longer fits.
    testing_support::FileSizeLimit limit(fs::file_size(tmp.path() / "journal.json"));
    id = fb::engine::enqueue_message(tmp.path(), fb::MsgRequest{3, "второе", {}, nullptr});
  }
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, "disk:io");
  ASSERT_EQ(journal().msgs.size(), 1u);
  EXPECT_EQ(journal().msgs[0].text, "первое");
}

TEST_F(ReviewJobs, ADownloadIsQueuedOnce) {
  EXPECT_TRUE(fb::engine::enqueue_dl(dirs(), fb::DlKind::Version, 5, 2, 1, 1700000000));
  EXPECT_FALSE(fb::engine::enqueue_dl(dirs(), fb::DlKind::Version, 5, 9, 9, std::nullopt));
  EXPECT_TRUE(fb::engine::enqueue_dl(dirs(), fb::DlKind::Answer, 5, 2, 1, std::nullopt));
  const fb::Journal j = journal();
  ASSERT_EQ(j.dls.size(), 2u);
  EXPECT_EQ(j.dls[0].thread_id, 2);
  EXPECT_EQ(j.dls[0].expires_at, 1700000000);
  EXPECT_TRUE(j.dls[0].files.empty());
  EXPECT_TRUE(j.dls[0].layout.is_null());
  EXPECT_EQ(j.dls[1].kind, fb::DlKind::Answer);
}

// The failure counts on the job when it is still there, the page hears of it either way, and the
// pass learns whether to try again soon.
TEST_F(ReviewJobs, DownloadFailuresCountAndTell) {
  ASSERT_TRUE(fb::engine::enqueue_dl(dirs(), fb::DlKind::Answer, 8, 2, 1, std::nullopt));
  auto err = [](std::uint16_t http, const char* code) {
    FbError e;
    e.http = http;
    e.code = code;
    return e;
  };
  struct Case {
    std::int64_t id;
    FbError e;
    fb::Outcome::Kind want;
  } cases[] = {
      {8, err(0, "net:timeout"), fb::Outcome::Kind::Transient},
      {8, err(502, "server_error"), fb::Outcome::Kind::Transient},
      {8, err(429, "rate_limited"), fb::Outcome::Kind::Transient},
      {8, err(0, "disk:low"), fb::Outcome::Kind::Transient},
      {8, err(404, "not_found"), fb::Outcome::Kind::Lasting},
      {8, err(200, "net:parse"), fb::Outcome::Kind::Lasting},
      {99, err(503, "server_error"), fb::Outcome::Kind::Transient},  // no longer queued
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.code);
    events.clear();
    const fb::Outcome got = fb::engine::dl_fail(ctx(), fb::DlKind::Answer, c.id, c.e);
    EXPECT_EQ(got.kind, c.want);
    EXPECT_EQ(got.code, c.e.code);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"kind", "answer"},
                               {"id", c.id},
                               {"err", fb::api::write_error(c.e)},
                               {"type", "dl-fail"}}));
  }
  const fb::Journal j = journal();
  ASSERT_EQ(j.dls.size(), 1u);
  EXPECT_EQ(j.dls[0].fails, 6u);
  EXPECT_EQ(j.dls[0].last_err, "net:parse");
}

// Every copy of the job goes; the others keep their order.
TEST_F(ReviewJobs, DropsTakeEveryCopy) {
  fb::Journal j;
  for (const char* id : {"a", "b", "a", "c"}) {
    fb::MsgJob m;
    m.id = m.idem = id;
    j.msgs.push_back(m);
    fb::UpJob u;
    u.id = u.idem = id;
    u.kind = "version";
    j.ups.push_back(u);
  }
  for (std::int64_t id : {1, 2, 1}) {
    fb::DlJob d;
    d.id = id;
    j.dls.push_back(d);
  }
  // Ids that are not UUIDs are fine here: the load repairs only `idem`.
  ASSERT_TRUE(fb::store::save_journal_in(dirs(), j));
  fb::engine::drop_msg(dirs(), "a");
  fb::engine::drop_up(dirs(), "c");
  fb::engine::drop_dl(dirs(), fb::DlKind::Version, 1);
  fb::engine::drop_dl(dirs(), fb::DlKind::Answer, 2);  // another kind: stays
  const fb::Journal after = journal();
  std::vector<std::string> msgs, ups;
  for (const auto& m : after.msgs) msgs.push_back(m.id);
  for (const auto& u : after.ups) ups.push_back(u.id);
  EXPECT_EQ(msgs, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ups, (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_EQ(after.dls.size(), 1u);
  EXPECT_EQ(after.dls[0].id, 2);
  EXPECT_EQ(fb::engine::get_up(dirs(), "b")->id, "b");
  EXPECT_FALSE(fb::engine::get_up(dirs(), "c"));
  EXPECT_EQ(fb::engine::get_dl(dirs(), fb::DlKind::Version, 2)->id, 2);
  EXPECT_FALSE(fb::engine::get_dl(dirs(), fb::DlKind::Answer, 2));
}

// The seen mark only rises; the cached thread's unread counters clear either way.
TEST_F(ReviewJobs, SeenMarksRiseAndClearUnread) {
  fb::Cache cache;
  cache.seen["4"] = 500;
  cache.threads["4"] = json{{"thread_id", 4}, {"unread_versions", 2}, {"unread_answers", 1}};
  ASSERT_TRUE(fb::store::save_cache_in(dirs(), cache));
  fb::engine::mark_seen(dirs(), 4, 300);
  fb::engine::mark_seen(dirs(), 6, 700);  // a thread not in the cache
  const fb::Cache after = fb::store::load_cache_in(dirs());
  EXPECT_EQ(after.seen.at("4"), 500);
  EXPECT_EQ(after.seen.at("6"), 700);
  EXPECT_EQ(after.threads.at("4").at("unread_versions"), 0);
  EXPECT_EQ(after.threads.at("4").at("unread_answers"), 0);
  EXPECT_EQ(after.threads.size(), 1u);
}

// A received file edited after its download makes the entry "missing", or "gone" once the server
// expired it; intact entries and entries already marked stay as they are.
TEST_F(ReviewJobs, TheAuditMarksEntriesChangedOnDisk) {
  const fs::path dir = tmp.path() / "files" / "2" / "v1";
  struct Entry {
    const char* key;
    const char* bytes;
    bool edited;
    bool expired;
    fb::LocalState was;
    fb::LocalState want;
  } entries[] = {
      {"v:1", "кадр", false, false, fb::LocalState::Ok, fb::LocalState::Ok},
      {"v:2", "кадр", true, false, fb::LocalState::Ok, fb::LocalState::Missing},
      {"v:3", "кадр", true, true, fb::LocalState::Ok, fb::LocalState::Gone},
      {"v:4", "кадр", true, false, fb::LocalState::Missing, fb::LocalState::Missing},
  };
  fb::Registry reg;
  for (const Entry& e : entries) {
    const fs::path file = dir / (std::string(e.key).substr(2) + ".png");
    testing_support::put_file(file, e.bytes);
    fb::RegFile f{
        "a.png",      file.string(), std::string(e.bytes).size(), *sha256::file_hex(file), "image",
        std::nullopt, std::nullopt};
    // Same size, other bytes: only the digest tells.
    if (e.edited) testing_support::put_file(file, "тадр");
    fb::RegEntry r;
    r.dir = dir.string();
    r.files = {f};
    r.server_expired = e.expired;
    r.local = e.was;
    reg.items[e.key] = r;
  }
  ASSERT_TRUE(fb::store::save_registry_in(dirs(), reg));
  fb::engine::audit_registry(tmp.path());
  const fb::Registry after = fb::store::load_registry_in(dirs());
  for (const Entry& e : entries) EXPECT_EQ(after.items.at(e.key).local, e.want) << e.key;
}

TEST(ReviewJobsMime, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"clip.MOV", "video/quicktime"},
      {"a.b.mp4", "video/mp4"},
      {"x.M4V", "video/mp4"},
      {"x.mkv", "video/x-matroska"},
      {"x.webm", "video/webm"},
      {"x.png", "image/png"},
      {"x.JPeG", "image/jpeg"},
      {"x.jpg", "image/jpeg"},
      {"x.webp", "image/webp"},
      {"x.gif", "image/gif"},
      {"x.opus", "audio/ogg"},
      {"x.ogg", "audio/ogg"},
      {"x.m4a", "audio/mp4"},
      {"x.json", "application/json"},
      {"x.zip", "application/zip"},
      {"backup.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dot.", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(fb::engine::mime_for_name(name), want) << name;
}

// The source of a chosen file: its size and digest as sha256sum would give them, a safe name,
// the page's media type unless blank, a group id of at most 64 letters; "local:changed" for what
// is not a readable regular file.
TEST_F(ReviewJobs, UploadSourcesOfChosenFiles) {
  const fs::path file = tmp.path() / "Клип: финал.MOV";
  testing_support::put_file(file, testing_support::pattern(70000, 3));
  fb::SendFile chosen{file.string(), "video", "  ", "item-1", std::string(64, 'g')};
  auto src = fb::engine::source_of(chosen);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->path, file.string());
  EXPECT_EQ(src->name, fb::rules::safe_file_name(file.string()));
  EXPECT_EQ(src->mime, "video/quicktime");
  EXPECT_EQ(src->size, 70000u);
  EXPECT_EQ(src->sha256, *sha256::file_hex(file));
  EXPECT_EQ(src->role, "video");
  EXPECT_EQ(src->item_id, "item-1");
  EXPECT_EQ(src->group_id, std::string(64, 'g'));

  chosen.mime = " video/x-own ";
  chosen.group_id = std::string(65, 'g');
  src = fb::engine::source_of(chosen);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->mime, " video/x-own ");
  EXPECT_FALSE(src->group_id);

  for (const fs::path& bad : {tmp.path() / "нет.mp4", tmp.path()}) {
    chosen.path = bad.string();
    auto refused = fb::engine::source_of(chosen);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, "local:changed");
  }
}

TEST(ReviewJobsDirs, ReceivedEntryFolders) {
  const fb::FbDirs dirs{"/e", "/media/recv"};
  EXPECT_EQ(fb::engine::dir_of(dirs, false, 12, 3, 99), fs::path("/media/recv/12/v3"));
  EXPECT_EQ(fb::engine::dir_of(dirs, true, 12, 3, 99), fs::path("/media/recv/12/v3/answer-99"));
}

}  // namespace
