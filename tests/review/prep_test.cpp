// The media preparation worker against Debian's ffmpeg through the program's own hooks: a
// transcode that becomes the job's one source, the failures and what they leave, hostile inputs
// with the local peer as witness, one worker per job, the hold while the user exports; the
// tmp folder's clean-up and start-up sweep; the swap of nested references.

#include "src/review/prep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "src/app/run.h"
#include "src/core/json_strict.h"
#include "src/diag/actionlog.h"
#include "src/media/export_driver.h"
#include "src/media/prep_render.h"
#include "src/media/progress.h"
#include "src/net/netlog.h"
#include "src/platform/process.h"
#include "src/review/jobs.h"
#include "src/review/journal.h"
#include "src/review/registry.h"
#include "src/review/xfer.h"
#include "tests/media/fakes.h"

namespace {

namespace fs = std::filesystem;
using fb::json;
using media_test::eventually;
using testing_support::put_file;

// Drives a background preparation worker end to end. A test saves a job in a journal under a
// temporary root, starts the worker, waits for the wake-up hook to be called, then reads the job
// back to see what the worker wrote. The hooks, the set of running ids and both logs are shared by
// the whole process, so the fixture installs its hooks before a test and clears them once no id is
// running, and failure cases write a marker line to search back to. The later tests call the
// clean-up, the sweep and the path swap directly, without a worker.
const std::string kFailLine = "фидбэк: подготовка видео не удалась: ";

// A command that could not be run gives empty text, and the exit status is not looked at, so
// callers judge by the output alone.
std::string run_out(const std::vector<std::string>& argv) {
  auto r = platform::run_collect(argv);
  return r ? r->out : std::string();
}

// A short clip with picture and sound, made once for the suite.
const fs::path& clip() {
  // `dir` stands before `path` because the initializer of `path` writes into it. Both are static,
  // so the folder lasts until the process ends and later tests reuse the same clip.
  static testing_support::TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir.path() / "clip.mp4";
    // A function that returns a value cannot use ASSERT, so a failure to make the clip is reported
    // here, in whichever test asked for it first.
    EXPECT_TRUE(media_test::lavfi_clip(p, "testsrc2=size=320x240:rate=25:duration=2",
                                       "sine=frequency=440:duration=2"));
    return p;
  }();
  return path;
}

// Searches the whole snapshot for an exact name in the "review" area. It does not tell which job
// wrote the note.
bool noted(const std::string& name) {
  for (const actionlog::Entry& e : actionlog::snapshot())
    if (e.area == "review" && e.name == name) return true;
  return false;
}

// The network log's line about a failed preparation since the newest line holding `since`,
// without its stamp; empty for none.
std::string fail_line(const std::string& since) {
  const std::vector<std::string> lines = net::tail(net::LOG_LINES);
  // Walks from the newest line back and looks for a failure before the marker. With "case up-f1;",
  // a failure and "case up-f2;" in the log, asking for "case up-f2;" stops at that marker and
  // gives empty text, so the older failure is not taken for the new case's.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto at = it->find(kFailLine); at != std::string::npos) return it->substr(at);
    if (it->find(since) != std::string::npos) break;
  }
  return {};
}

// `hooks` holds the program's real hooks with only the wake-up replaced. Tests that need another
// render or export count copy it, change one member and install the copy, which can still call the
// real one through `hooks`.
class PrepWorker : public testing::Test, protected media_test::RunnerApp {
 protected:
  void SetUp() override {
    hooks = lib::prep_hooks(t.app());
    // Counting replaces waking the engine, so nothing picks the job up afterwards and a test sees
    // the state exactly as the worker left it.
    hooks.spawn = [this] { ++spawns; };
    fb::prep::HOOKS.install(hooks);
  }
  void TearDown() override {
    // The wake-up hook writes to this fixture's counter, so the fixture must not go away while a
    // worker runs. The set of ids is read under its own mutex because workers change it from other
    // threads.
    EXPECT_TRUE(eventually([] {
      std::lock_guard hold(fb::prep::RUNNING.mu);
      return fb::prep::RUNNING.ids.empty();
    }));
    fb::prep::HOOKS.clear();
  }

  fb::FbDirs dirs() const { return {root.path(), root.path() / "files"}; }
  fs::path tmp() const { return root.path() / "tmp"; }

  // An upload job with two earlier sources and a preparation of `kind` into `out`.
  fb::UpJob queue(const std::string& id, const std::string& kind, json snapshot,
                  std::optional<fs::path> out = std::nullopt) {
    fb::UpJob job;
    job.id = job.idem = id;
    job.kind = "version";
    // These two files are never created. They are names in the journal, there to show that success
    // replaces both sources with one and that failure leaves both in place.
    for (const char* name : {"a.mov", "b.mov"}) {
      fb::UpSrc src;
      src.path = (root.path() / name).string();
      src.name = name;
      job.files.push_back(src);
    }
    job.prep = fb::Prep{kind, std::move(snapshot), 2, "", false};
    // Without an explicit `out` the result goes where the transfer code expects a job's prepared
    // file. Passing one lets a test aim the worker at a path it must refuse.
    job.prep->out = out ? out->string() : fb::xfer::tmp_path(root.path(), id).string();
    // Loads and appends instead of writing a fresh journal, so the cases of one test keep their
    // earlier jobs beside the new one.
    fb::Journal journal = fb::store::load_journal_in(dirs());
    journal.ups.push_back(job);
    EXPECT_TRUE(fb::store::save_journal_in(dirs(), journal));
    return job;
  }

  // Starts the job's worker and waits until it has ended and woken the engine.
  fb::UpJob prepare(const fb::UpJob& job) {
    // Taken before the start, so a worker that ends before the wait begins is still noticed.
    const int before = spawns.load();
    EXPECT_TRUE(fb::prep::ensure(dirs(), job));
    EXPECT_TRUE(eventually([&] { return spawns.load() > before; }));
    // Holds the worker to an order: it gives up its id first and wakes the engine second. Woken
    // the other way round, the engine could still find the job running and pass it over.
    EXPECT_FALSE(fb::engine::is_running(job.id));
    // Reads the stored job, not the caller's copy, which the worker does not touch. The
    // dereference relies on the job still being in the journal.
    return *fb::engine::get_up(dirs(), job.id);
  }

  testing_support::TempDir root;
  fb::prep::Hooks hooks;
  // Atomic because the worker's thread raises it while the test's thread polls it.
  std::atomic<int> spawns{0};
};

json transcode_of(const std::string& input) {
  // The odd width is deliberate: yuv420p halves the colour planes in both directions and needs
  // even sizes, so 1281 must come out as 1280. The clip itself is 320x240, so the output size can
  // only come from this snapshot.
  return json{{"input", input}, {"w", 1281}, {"h", 720}, {"kbps", 800}, {"akbps", 128}};
}

TEST_F(PrepWorker, TranscodeBecomesTheJobsOneSource) {
  const fb::UpJob done = prepare(queue("up-1", "transcode", transcode_of(clip().string())));
  const fs::path out = fb::xfer::tmp_path(root.path(), "up-1");
  ASSERT_TRUE(done.prep);
  EXPECT_TRUE(done.prep->done);
  EXPECT_EQ(done.last_err, "");
  EXPECT_FALSE(done.stuck);
  // `queue` stored two sources, so a size of one shows that the list was replaced and not added
  // to.
  ASSERT_EQ(done.files.size(), 1u);
  EXPECT_EQ(done.files[0].path, out.string());
  EXPECT_EQ(done.files[0].role, "video");
  EXPECT_EQ(done.files[0].mime, "video/mp4");
  EXPECT_EQ(done.files[0].size, fs::file_size(out));
  EXPECT_TRUE(noted("fb.prep.done"));
  // Progress is kept under "fb-" followed by the job id.
  EXPECT_FALSE(ffmpeg::job_ratio("fb-up-1")) << "the ratio is forgotten at the end";

  const json probe = json::parse(run_out(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
       "stream=codec_type,codec_name,profile,pix_fmt,width,height", "-of", "json", out.string()}));
  // The clip has one picture and one sound stream, and both must survive. The loop below takes
  // whatever is not video for the sound.
  ASSERT_EQ(probe["streams"].size(), 2u);
  for (const json& s : probe["streams"]) {
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["profile"], "High");
      EXPECT_EQ(s["pix_fmt"], "yuv420p");
      EXPECT_EQ(s["width"], 1280);
      EXPECT_EQ(s["height"], 720);
    } else {
      EXPECT_EQ(s["codec_name"], "aac");
    }
  }
  // The top-level boxes as a reader of the file format lists them.
  const std::string boxes = run_out({"/usr/bin/python3", "-c",
                                     "import struct,sys\n"
                                     "f=open(sys.argv[1],'rb');names=[]\n"
                                     "while True:\n"
                                     "  h=f.read(8)\n"
                                     "  if len(h)<8: break\n"
                                     "  n,t=struct.unpack('>I4s',h);names.append(t.decode())\n"
                                     "  if n==1: n=struct.unpack('>Q',f.read(8))[0]-8\n"
                                     "  f.seek(n-8,1)\n"
                                     "print(' '.join(names))\n",
                                     out.string()});
  // In the listing above, a box size of 1 means that a 64-bit size follows. Taking 8 off for that
  // field and 8 more in the seek leaves the reader at the next box. The index, moov, has to come
  // before the data, mdat, so that a player can start before the whole file has arrived.
  const auto moov = boxes.find("moov"), mdat = boxes.find("mdat");
  ASSERT_NE(moov, std::string::npos) << boxes;
  ASSERT_NE(mdat, std::string::npos) << boxes;
  EXPECT_LT(moov, mdat) << boxes;
}

// Every failure leaves the job stuck with "prep:failed", one more fail, the note, no file in
// tmp, RUNNING cleared and the engine woken; a failure with a reason tells its part before the
// first ":" to the network log, at most 60 characters.
TEST_F(PrepWorker, FailuresLeaveTheJobStuck) {
  // An existing regular file, so it passes the check on the input's name and it is ffmpeg itself
  // that refuses it.
  const fs::path garbage = root.path() / "garbage.mp4";
  put_file(garbage, "not a video at all");
  const fs::path users = root.path() / "mine.mp4";
  // Ten characters over the limit of 60. The limit counts characters, not bytes: the expected
  // Russian line is also 60 characters long but takes more bytes.
  const std::string long_reason(70, 'x');
  struct Case {
    const char* what;
    std::string kind;
    json snapshot;
    bool out_outside;  // `out` directly in the engine folder, a file of the user's there
    std::optional<std::expected<void, std::string>> fake;  // render answers this, writes nothing
    std::string line;                                      // the network log's reason; "" none
    // Tells where a refusal happens. An `out` outside tmp is refused before the hook is called,
    // hence 0, while an unknown kind is refused by the real render hook, hence 1.
    int renders;
  } cases[] = {
      {"a kind with a capital", "Transcode", transcode_of(clip().string()), false, {}, "kind", 1},
      {"out outside tmp", "transcode", transcode_of(clip().string()), true, {}, "out", 0},
      {"an input ffmpeg refuses",
       "transcode",
       transcode_of(garbage.string()),
       false,
       {},
       "Рендер не удался — ffmpeg отказал на одном из шагов. Попробу",
       1},
      {"a long reason without a colon", "transcode", json::object(), false,
       std::unexpected(long_reason), std::string(60, 'x'), 1},
      {"success without a file", "transcode", json::object(), false,
       std::expected<void, std::string>{}, "", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh id for each case keeps its journal entry, its file in tmp and its log marker apart
    // from the others.
    const std::string id = "up-f" + std::to_string(++n);
    std::atomic<int> renders{0};
    fb::prep::Hooks h = hooks;
    h.render = [&](const std::string& key, const fb::Prep& prep) {
      ++renders;
      // What a partial render leaves.
      if (c.fake && !*c.fake) put_file(prep.out, "partial");
      // An unset `fake` passes the call to the real hook. A set one is the answer itself, either
      // an error or a success for which no file was written.
      return c.fake ? *c.fake : hooks.render(key, prep);
    };
    fb::prep::HOOKS.install(h);
    put_file(users, "the user's own");
    // The closing ";" keeps one id from matching a longer one that starts with it, as "up-f1"
    // would match "up-f10".
    net::log_line("case " + id + ";");
    const fb::UpJob job =
        queue(id, c.kind, c.snapshot, c.out_outside ? std::optional(users) : std::nullopt);
    const fb::UpJob after = prepare(job);
    EXPECT_EQ(renders.load(), c.renders);
    EXPECT_TRUE(after.stuck);
    EXPECT_EQ(after.fails, 1u);
    EXPECT_EQ(after.last_err, "prep:failed");
    EXPECT_EQ(after.files, job.files);
    EXPECT_FALSE(after.prep->done);
    // An empty `line` expects no failure line at all, not the bare prefix with nothing after it.
    EXPECT_EQ(fail_line("case " + id + ";"), c.line.empty() ? "" : kFailLine + c.line);
    EXPECT_TRUE(noted("fb.prep.fail"));
    // The exception is for the case where `out` is the user's own file, which has to stay. The
    // next check compares its content.
    EXPECT_FALSE(fs::exists(job.prep->out) && !c.out_outside);
    EXPECT_EQ(testing_support::slurp(users), "the user's own");
    EXPECT_FALSE(ffmpeg::job_ratio("fb-" + id));
  }
}

TEST_F(PrepWorker, NothingStartsWithoutHooksOrWork) {
  fb::UpJob job = queue("up-n", "transcode", transcode_of(clip().string()));
  // Read back from the journal so that both sides of the later comparison have gone through saving
  // and loading.
  const fb::UpJob queued = *fb::engine::get_up(dirs(), job.id);
  fb::prep::HOOKS.clear();
  EXPECT_FALSE(fb::prep::ensure(dirs(), job));
  EXPECT_FALSE(fb::engine::is_running(job.id));
  EXPECT_EQ(*fb::engine::get_up(dirs(), job.id), queued) << "the job waits as it was";

  fb::prep::HOOKS.install(hooks);
  fb::UpJob none = job, done = job;
  none.prep.reset();
  done.prep->done = true;
  for (const fb::UpJob& j : {none, done}) {
    // True here means there is nothing to prepare. A job whose worker already runs also gives
    // true, so the check on running ids is what shows that none was started.
    EXPECT_TRUE(fb::prep::ensure(dirs(), j));
    EXPECT_FALSE(fb::engine::is_running(j.id));
  }
  EXPECT_EQ(spawns.load(), 0);
}

// The page's input names a file of the user's: a protocol, an option or a folder is refused
// before ffmpeg starts, and the peer hears nothing.
TEST_F(PrepWorker, HostileInputsNeverReachFfmpeg) {
  testing_support::TempDir peer_dir;
  // The peer prints its ports as one JSON line and then blocks on its standard input, so it lives
  // until the test closes that pipe at the end.
  auto peer = platform::Child::spawn(
      {"/usr/bin/python3", "-c",
       "import json,sys\nsys.path.insert(0, sys.argv[1])\nimport client\n"
       "p = client.start(sys.argv[2])\nprint(json.dumps(p.ports), flush=True)\n"
       "sys.stdin.read()\np.stop()\n",
       VORN_PEERS_DIR, peer_dir.path().string()},
      platform::Stream::Pipe, platform::Stream::Null, platform::Stream::Pipe);
  ASSERT_TRUE(peer);
  std::string first;
  {
    // Reads one byte at a time up to the line's end. The peer keeps its output open while it runs,
    // so waiting for the end of the stream would hang.
    const int fd = peer->take_out();
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') first.push_back(c);
    ::close(fd);
  }
  const int plain = json::parse(first)["plain"].get<int>();
  const std::string base = "http://127.0.0.1:" + std::to_string(plain);

  int n = 0;
  for (const std::string& input :
       {std::string("concat:a|b"), base + "/x", std::string("-i"), tmp().string()}) {
    SCOPED_TRACE(input);
    // The last input is this folder, so it has to exist; otherwise the refusal could come from a
    // missing path and not from its being a folder.
    fs::create_directories(tmp());
    const std::string id = "up-h" + std::to_string(++n);
    net::log_line("case " + id + ";");
    const fb::UpJob after = prepare(queue(id, "transcode", transcode_of(input)));
    EXPECT_TRUE(after.stuck);
    EXPECT_EQ(fail_line("case " + id + ";"), kFailLine + "input");
  }
  // Asked after the last case, so the log covers all four. An empty answer does not parse, so a
  // dead peer cannot pass for one that heard nothing.
  const json log = json::parse(run_out({"/usr/bin/curl", "-s", base + "/_ctl/log?kind=request"}));
  for (const json& e : log) EXPECT_NE(e.value("path", ""), "/x");
  ::close(peer->take_in());
  peer->wait();
}

TEST_F(PrepWorker, OneWorkerPerJob) {
  std::promise<void> release;
  // Holds the worker inside its render until the test sets the promise, which makes the overlap
  // with the second start certain instead of a matter of timing.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> renders{0};
  fb::prep::Hooks h = hooks;
  h.render = [&](const std::string&, const fb::Prep&) -> std::expected<void, std::string> {
    ++renders;
    released.wait();
    return std::unexpected(std::string("held"));
  };
  fb::prep::HOOKS.install(h);
  const fb::UpJob job = queue("up-1w", "transcode", json::object());
  ASSERT_TRUE(fb::prep::ensure(dirs(), job));
  // The second start must meet a worker that is already rendering, so the test waits for the first
  // render to begin.
  ASSERT_TRUE(eventually([&] { return renders.load() == 1; }));
  EXPECT_TRUE(fb::prep::ensure(dirs(), job)) << "a worker runs already";
  EXPECT_TRUE(fb::engine::is_running(job.id));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return spawns.load() == 1; }));
  EXPECT_FALSE(fb::engine::is_running(job.id));
  // Still one after the worker has ended, so the second start neither ran a render beside the
  // first nor queued one behind it.
  EXPECT_EQ(renders.load(), 1);
}

// A user export running when the worker starts holds it back; rendering begins once the export
// count drops, and the hook reads the layer's own counter.
TEST_F(PrepWorker, WaitsForTheUsersExport) {
  std::atomic<int> asks{0}, renders{0};
  fb::prep::Hooks h = hooks;
  h.user_exports = [&] {
    ++asks;
    return hooks.user_exports();
  };
  h.render = [&](const std::string&, const fb::Prep&) -> std::expected<void, std::string> {
    ++renders;
    return std::unexpected(std::string("done"));
  };
  fb::prep::HOOKS.install(h);
  // Raised before the worker starts, so its first question already finds an export running. The
  // counter belongs to the whole process and is lowered again below by the same amount.
  ffmpeg::USER_EXPORTS.fetch_add(1);
  const fb::UpJob job = queue("up-x", "transcode", json::object());
  ASSERT_TRUE(fb::prep::ensure(dirs(), job));
  // A second question shows that the worker saw the export, waited and asked again. After the
  // first alone, a missing render could just mean that it had not got that far.
  ASSERT_TRUE(eventually([&] { return asks.load() >= 2; }));
  EXPECT_EQ(renders.load(), 0);
  EXPECT_TRUE(fb::engine::is_running(job.id));
  ffmpeg::USER_EXPORTS.fetch_sub(1);
  ASSERT_TRUE(eventually([&] { return !fb::engine::is_running(job.id); }));
  EXPECT_EQ(renders.load(), 1);
}

// ---- the tmp folder ---------------------------------------------------------------------------

class TmpFolder : public testing::Test {
 protected:
  fb::FbDirs dirs() const { return {root.path(), root.path() / "files"}; }
  fs::path tmp() const { return root.path() / "tmp"; }

  // Saves a registry whose one sent version names `assets` in its montage snapshot. It replaces
  // the registry stored before, and the key is the version id as text.
  void sent_with_assets(const fs::path& assets) {
    fb::Registry registry;
    fb::SentEntry sent;
    sent.version_id = 5;
    sent.thread_id = 2;
    sent.prep = fb::Prep{"montage", json{{"assets", assets.string()}}, 0, "", true};
    registry.sent["5"] = sent;
    ASSERT_TRUE(fb::store::save_registry_in(dirs(), registry));
  }

  testing_support::TempDir root;
};

// Sets the entry's own modification time (a link's, not its target's).
void touch_at(const fs::path& p, std::int64_t secs) {
  // touch reads "@" and a number as seconds since the epoch, so the result does not depend on the
  // time zone.
  auto r =
      platform::run_collect({"/usr/bin/touch", "-h", "-d", "@" + std::to_string(secs), p.string()});
  ASSERT_TRUE(r && r->exit.success());
}

TEST_F(TmpFolder, SweepRemovesOnlyOldUnnamedEntries) {
  // A fixed time handed to the sweep makes ages exact to the second, whatever the clock says.
  const std::int64_t now = 1'900'000'000, day = 86'400;
  const fs::path user = root.path() / "user.png";
  put_file(user, "mine");
  fb::Journal journal;
  fb::UpJob job;
  job.id = "j";
  // The journal names the file inside img-1, while the sweep judges the entries of tmp themselves,
  // so the folder has to be kept for what it holds.
  fb::UpSrc staged;
  staged.path = (tmp() / "img-1" / "shot.png").string();
  job.files = {staged};
  job.prep = fb::Prep{"montage", json{{"assets", (tmp() / "a-job").string()}}, 0,
                      (tmp() / "j.mp4").string(), false};
  journal.ups = {job};
  // The sent version is read from the registry on disk, whereas the journal is passed to the sweep
  // as an argument and not saved here.
  sent_with_assets(tmp() / "a-sent");

  struct Entry {
    const char* name;
    enum { File, Folder, Link } type;
    std::int64_t age;
    bool stays;
  } entries[] = {
      {"a-old", Entry::Folder, 2 * day, false},
      {"a-sent", Entry::Folder, 2 * day, true},  // a sent version names it
      {"a-job", Entry::Folder, 2 * day, true},   // the queued job's assets
      {"img-1", Entry::Folder, 2 * day, true},   // holds a source the journal names
      {"j.mp4", Entry::File, 2 * day, true},     // the job's prepared file
      {"exact.mp4", Entry::File, day, true},     // exactly a day: not older
      {"older.mp4", Entry::File, day + 1, false},
      {"future.mp4", Entry::File, -60, true},
      {"link", Entry::Link, 2 * day, false},  // the link goes, the user's file stays
  };
  for (const Entry& e : entries) {
    const fs::path p = tmp() / e.name;
    if (e.type == Entry::Folder) {
      // Creating the inner file renews the folder's modification time, so the folder's own time is
      // set last, at the end of the loop body.
      put_file(p / "inner.bin", "x");
      touch_at(p / "inner.bin", now - 2 * day);
    } else if (e.type == Entry::File) {
      put_file(p, "x");
    } else {
      fs::create_symlink(user, p);
    }
    touch_at(p, now - e.age);
  }
  // Written after the loop, which makes img-1 look new again, so its time is set once more.
  // Without that it would stay for being young and prove nothing.
  put_file(staged.path, "staged");
  touch_at(tmp() / "img-1", now - 2 * day);

  // The three are a-old, older.mp4 and link. At 86401 seconds older.mp4 is past the limit, while
  // exact.mp4 at 86400 is not.
  EXPECT_EQ(fb::prep::sweep_tmp(dirs(), journal, now), 3u);
  for (const Entry& e : entries) {
    struct stat st {};
    // lstat looks at the link itself. A check that follows links would report on the user's file
    // behind it.
    EXPECT_EQ(::lstat((tmp() / e.name).c_str(), &st) == 0, e.stays) << e.name;
  }
  EXPECT_EQ(testing_support::slurp(user), "mine");
  bool found = false;
  for (const actionlog::Entry& e : actionlog::snapshot())
    found |= e.name == "fb.tmp.sweep" && e.detail == "n=3";
  EXPECT_TRUE(found);
  // Nothing left to remove: no note, nothing counted; no tmp folder at all is no failure.
  EXPECT_EQ(fb::prep::sweep_tmp(dirs(), journal, now), 0u);
  fs::remove_all(tmp());
  EXPECT_EQ(fb::prep::sweep_tmp(dirs(), journal, now), 0u);
}

TEST_F(TmpFolder, CleanupTouchesOnlyWhatLiesInTmp) {
  // The clean-up deletes files, so both rounds build the same tree anew and differ only in whether
  // a sent version names the assets.
  for (const bool referenced : {false, true}) {
    SCOPED_TRACE(referenced ? "assets a sent version names" : "assets nobody names");
    const fs::path user = root.path() / "mine" / "clip.mov", assets = tmp() / "a-7";
    put_file(user, "mine");
    put_file(tmp() / "img-1" / "shot.png", "staged");
    put_file(tmp() / "img-2" / "one.png", "staged");
    put_file(tmp() / "img-2" / "other.png", "someone else's");
    put_file(tmp() / "j.mp4", "prepared");
    put_file(assets / "pic.png", "asset");
    // Starts the round with no registry; removing a file that is not there is no error.
    fs::remove(dirs().root / "registry.json");
    if (referenced) sent_with_assets(assets);
    fb::UpJob job;
    job.id = "j";
    // Three different fates: a file outside tmp, a staged file alone in its folder, and one that
    // shares its folder with a file this job does not name.
    for (const fs::path& p : {user, tmp() / "img-1" / "shot.png", tmp() / "img-2" / "one.png"}) {
      fb::UpSrc src;
      src.path = p.string();
      job.files.push_back(src);
    }
    job.prep =
        fb::Prep{"montage", json{{"assets", assets.string()}}, 0, (tmp() / "j.mp4").string(), true};
    fb::prep::cleanup(dirs(), job);
    EXPECT_EQ(testing_support::slurp(user), "mine");
    EXPECT_FALSE(fs::exists(tmp() / "img-1")) << "emptied, so removed";
    EXPECT_FALSE(fs::exists(tmp() / "img-2" / "one.png"));
    EXPECT_TRUE(fs::exists(tmp() / "img-2" / "other.png")) << "a folder still holding stays";
    EXPECT_FALSE(fs::exists(tmp() / "j.mp4"));
    EXPECT_EQ(fs::exists(assets / "pic.png"), referenced);
    EXPECT_TRUE(fs::exists(tmp()));
  }
  // An asset folder named as tmp itself, or outside it, is never removed.
  for (const fs::path& assets : {tmp(), root.path() / "mine"}) {
    fb::UpJob job;
    job.id = "k";
    job.prep = fb::Prep{"montage", json{{"assets", assets.string()}}, 0, "", true};
    fb::prep::cleanup(dirs(), job);
    // Both folders exist from the rounds above, so a wrongly removed one would show. The job has
    // no sources and an empty `out`, which leaves the assets as the one thing to act on.
    EXPECT_TRUE(fs::exists(assets));
  }
}

TEST(RemapPaths, SwapsNestedReferences) {
  // What follows "fbnested:" is looked up here, so "fbnested:A" becomes "/r/A.mp4". The prefix is
  // matched by case, and paths without it pass through untouched.
  const std::map<std::string, std::string> map{{"A", "/r/A.mp4"}};
  struct Case {
    const char* what;
    json clips;
    std::map<std::string, std::string> paths;
    json want;
    bool ok;
  } cases[] = {
      {"a nested clip and a file",
       json::parse(R"([{"path":"fbnested:A","at":1},{"path":"/m/b.mov"}])"), map,
       json::parse(R"([{"path":"/r/A.mp4","at":1},{"path":"/m/b.mov"}])"), true},
      {"an empty map",
       json::parse(R"([{"path":"fbnested:A"}])"),
       {},
       json::parse(R"([{"path":"fbnested:A"}])"),
       false},
      {"the ones before an unknown id stay swapped",
       json::parse(R"([{"path":"fbnested:A"},{"path":"fbnested:B"}])"), map,
       json::parse(R"([{"path":"/r/A.mp4"},{"path":"fbnested:B"}])"), false},
      {"other shapes",
       json::parse(R"([7,{"path":3},{"kind":"x"},{"path":"FBNESTED:A"}])"),
       {},
       json::parse(R"([7,{"path":3},{"kind":"x"},{"path":"FBNESTED:A"}])"),
       true},
      {"not an array", json{{"path", "fbnested:A"}}, {}, json{{"path", "fbnested:A"}}, true},
  };
  // Not const, because the swap edits the clips in place. That is why the result is compared even
  // after an error: clips before the unknown id are already changed.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fb::prep::remap_paths(c.clips, c.paths);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), "nested");
    }
    EXPECT_EQ(c.clips, c.want);
  }
}

}  // namespace
