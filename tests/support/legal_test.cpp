/*
 * Tests the record of accepted legal documents, from version comparison up to the commands that
 * change and save it. The first tests are pure: they build a LegalFile or a JSON text and check
 * the decision, view or request body derived from it. The LegalCommands tests work on the module's
 * shared state, which load_from ties to a file in a folder of the test's own, and read the result
 * back through snapshot or from disk. Because that state outlives a test, the fixture loads afresh
 * before each one and lets go of the path afterwards.
 */
#include "src/support/legal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/diag/actionlog.h"
#include "src/diag/telemetry.h"

namespace {

namespace fs = std::filesystem;
using legal::LegalFile;

TEST(LegalVersions, NumbersAndNewer) {
  using V = std::vector<std::uint64_t>;
  // Full stops and hyphens both separate numbers, outer spaces are trimmed and a leading plus is
  // allowed. The largest 64-bit value passes, while one more refuses the whole text instead of
  // wrapping.
  EXPECT_EQ(legal::version_numbers("1.1"), (V{1, 1}));
  EXPECT_EQ(legal::version_numbers(" 2.0-3 "), (V{2, 0, 3}));
  EXPECT_EQ(legal::version_numbers("+4.18446744073709551615"), (V{4, 18446744073709551615ull}));
  for (const char* bad : {"", " ", "1.1-beta", "v1", "1..2", "1.", "-1", "18446744073709551616", "+"})
    EXPECT_FALSE(legal::version_numbers(bad)) << bad;

  struct Case {
    const char *a, *b;
    bool newer;
  };
  // Numbers are compared in order, so 1.10 beats 1.9, and when one list is the start of the other
  // the longer is newer: 1.1.0 beats 1.1. A text that is no version loses to a real one and is
  // itself never newer in these cases.
  for (const Case& c : std::initializer_list<Case>{{"1.1", "1.0.9", true},
                                                   {"1.1", "1.1.0", false},
                                                   {"1.1.0", "1.1", true},
                                                   {"1.1", "01.1", false},
                                                   {"1.1", "", true},
                                                   {"", "1.0", false},
                                                   {"1.1", "beta", true},
                                                   {" 1.1 ", "1.1", false},
                                                   {"2024-05", "2024-04", true},
                                                   {"1.9", "1.10", false}})
    EXPECT_EQ(legal::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A file holding one acceptance, with filler for the digest, language and time, since the callers
// care only about the document and its version.
LegalFile accepted(std::string doc, std::string version) {
  LegalFile f;
  f.accepted[doc] = {version, std::string(64, 'a'), "ru", "2026-01-01T00:00:00+00:00"};
  return f;
}

TEST(LegalVersions, NeedsAcceptanceAndCurrent) {
  struct Case {
    const char* doc;
    const char* accepted;  // nullptr: not accepted
    // The outer optional says whether the versions map has an entry at all, the inner one whether
    // that entry is null. The two states are stored differently, so the cases need both.
    std::optional<std::optional<std::string>> server;
    bool needs;
  };
  const std::optional<std::string> null;
  // An offer accepted at 1.0 is outdated even with no server entry, because the built-in version
  // is 1.1. A consent accepted at 1.0 stands until the server itself names a newer version.
  for (const Case& c : std::initializer_list<Case>{
           {"offer", nullptr, std::nullopt, true},
           {"offer", "1.0", std::nullopt, true},
           {"offer", "1.1", std::nullopt, false},
           {"offer", "1.1", std::optional<std::string>("1.2"), true},
           {"offer", "1.2", null, false},
           {"offer", "1.1.0", std::nullopt, false},
           {"license", "", std::nullopt, true},
           {"consent_telemetry", "1.0", std::nullopt, false},
           {"consent_telemetry", "1.0", std::optional<std::string>("1.1"), true},
       }) {
    LegalFile f = c.accepted ? accepted(c.doc, c.accepted) : LegalFile{};
    if (c.server) f.versions[c.doc] = *c.server;
    EXPECT_EQ(legal::needs_acceptance(f, c.doc), c.needs) << c.doc << " " << (c.accepted ? c.accepted : "-");
  }

  std::map<std::string, std::optional<std::string>> v;
  EXPECT_EQ(legal::current_version(v, "license"), "1.1");
  v["license"] = "1.0";
  // For the license the server can only raise the version: 1.0 is below the built-in 1.1 and is
  // ignored, while " 2.0 " wins and comes back with its spaces.
  EXPECT_EQ(legal::current_version(v, "license"), "1.1");
  v["license"] = " 2.0 ";
  EXPECT_EQ(legal::current_version(v, "license"), " 2.0 ");
  v["privacy"] = "0.9";
  // For privacy the server's text is taken even when it is lower than the built-in version. Only a
  // blank or null entry falls back to 1.1.
  EXPECT_EQ(legal::current_version(v, "privacy"), "0.9");
  v["privacy"] = "  ";
  EXPECT_EQ(legal::current_version(v, "privacy"), "1.1");
  v["privacy"] = std::nullopt;
  EXPECT_EQ(legal::current_version(v, "privacy"), "1.1");
}

TEST(LegalFileText, ReadingRules) {
  const std::string sha(64, '0');
  const std::string acc = R"({"version":"1.1","ui_text_sha256":")" + sha + R"(","lang":"ru","at":"t"})";
  struct Case {
    std::string text;
    bool usable;
  };
  // Reading is all or nothing: one malformed entry makes the whole file unusable. An acceptance
  // needs its lang, whereas a queue entry may lack it but must have its time. Unknown keys pass,
  // repeated keys inside or at the top level do not, and null is accepted for crash_anon and a
  // single version but not for versions_at.
  for (const Case& c : std::vector<Case>{
           {"{}", true},
           {R"({"unknown":[1,2]})", true},
           {R"({"accepted":{"offer":)" + acc + "}}", true},
           {R"({"accepted":{"offer":{"version":"1.1","ui_text_sha256":"x","at":"t"}}})", false},
           {R"({"queue":[{"action":"accept","doc":"offer","version":"1.1","at":"t"}]})", true},
           {R"({"queue":[{"action":"accept","doc":"offer","version":"1.1"}]})", false},
           {R"({"versions_at":null})", false},
           {R"({"versions":{"offer":null,"privacy":"2"}})", true},
           {R"({"versions":{"offer":2}})", false},
           {R"({"crash_anon":null})", true},
           {R"({"crash_anon":"yes"})", false},
           {R"({"models":{},"models":{}})", false},
           {R"({"asked":{"a":"1","a":"2"}})", false},
           {"{} x", false},
           {"[]", false},
       })
    EXPECT_EQ(legal::parse_file(c.text).has_value(), c.usable) << c.text;

  auto f = legal::parse_file(R"({"queue":[{"action":"revoke","doc":"offer","version":"1.1","at":"t"}]})");
  ASSERT_TRUE(f);
  // Fields absent from a queue entry read as empty strings. The order here is action, document,
  // version, text digest, language, app version, time and email.
  EXPECT_EQ(f->queue.at(0), (legal::Pending{"revoke", "offer", "1.1", "", "", "", "t", ""}));
}

TEST(LegalFileText, RoundTripsAndWritesEveryKey) {
  LegalFile f = accepted("offer", "1.1");
  f.models["m"] = "t";
  f.queue.push_back({"accept", "offer", "1.1", "d", "ru", "0.9.296", "t", "a@b"});
  f.versions["offer"] = std::nullopt;
  f.versions["privacy"] = "Ёлка";
  f.urls["offer"] = "https://x";
  f.crash_anon = false;
  f.asked["consent_mailing"] = "";
  const std::string text = legal::file_text(f);
  EXPECT_EQ(legal::parse_file(text), f);
  EXPECT_NE(text.find("\"privacy\": \"Ёлка\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const std::string empty = legal::file_text({});
  // Empty members are written too, in this fixed order. The delivered map is the exception: it
  // does not appear here, so it is written only when it holds something.
  EXPECT_EQ(empty,
            "{\n  \"accepted\": {},\n  \"models\": {},\n  \"queue\": [],\n  \"versions\": {},\n"
            "  \"urls\": {},\n  \"versions_at\": \"\",\n  \"crash_anon\": null,\n  \"asked\": {}\n}");
}

TEST(LegalView, Decisions) {
  // An unset crash_anon shows as true in the view, so reports count as allowed until the user
  // turns them off.
  auto view = legal::view_of({});
  EXPECT_EQ(jsonx::dump(view),
            R"({"accepted":{},"models":{},"versions":{},"urls":{},"embedded":"1.1","pending":0,)"
            R"("needs_license":true,"needs_offer":true,"license_before":false,)"
            R"("needs_transitional":false,"stale":[],"reask":[],"crash_anon":true})");

  LegalFile f = accepted("license", "1.0");
  view = legal::view_of(f);
  // An outdated license still counts as accepted before, and that is what asks for the
  // transitional document. A first-time user, as above, is not asked for it.
  EXPECT_TRUE(view["needs_license"] && view["license_before"] && view["needs_transitional"]);
  f.accepted["transitional"] = f.accepted["license"];
  EXPECT_FALSE(legal::view_of(f)["needs_transitional"]);

  f = accepted("consent_telemetry", "1.0");
  f.accepted["consent_mailing"] = f.accepted["consent_telemetry"];
  f.versions["consent_telemetry"] = "1.1";
  f.versions["consent_mailing"] = "1.1";
  view = legal::view_of(f);
  // The list has its own fixed order: a sorted map would put consent_mailing first.
  EXPECT_EQ(view["stale"], jsonx::json::array({"consent_telemetry", "consent_mailing"}));
  EXPECT_EQ(view["reask"], jsonx::json::array({"consent_telemetry", "consent_mailing"}));
  // Having asked about version 1.1 takes the consent off the reask list, but it stays stale
  // because the acceptance itself is still for 1.0.
  f.asked["consent_telemetry"] = "1.1";
  view = legal::view_of(f);
  EXPECT_EQ(view["stale"].size(), 2u);
  EXPECT_EQ(view["reask"], jsonx::json::array({"consent_mailing"}));
  f.versions["consent_mailing"] = std::nullopt;
  EXPECT_EQ(legal::view_of(f)["stale"], jsonx::json::array({"consent_telemetry"}));
  f.crash_anon = false;
  EXPECT_FALSE(legal::view_of(f)["crash_anon"]);
}

TEST(LegalDelivery, BodiesAndVersionsAnswer) {
  legal::Pending e{"accept", "consent_mailing", "1.1", "d", "ru", "0.9.296", "t", " a@b "};
  // The email is trimmed while the license key is sent exactly as given. The body is compared as
  // text, so key order matters here too.
  EXPECT_EQ(jsonx::dump(legal::accept_body(e, " k ")),
            R"({"docs":[{"doc":"consent_mailing","version":"1.1"}],"license_key":" k ",)"
            R"("meta":{"app_version":"0.9.296","email":"a@b","lang":"ru","ui":"d"},"source":"app"})");
  e.email = "  ";
  // A blank email leaves the member out instead of sending an empty string.
  EXPECT_FALSE(legal::accept_body(e, "k")["meta"].contains("email"));

  auto parsed = legal::parse_versions(*jsonx::parse_strict(
      R"({"documents":{"privacy":{},"offer":{"version":" 2.0 ","url":" u"},"x":5,"y":{"version":3}}})"));
  // The version is trimmed but the url below keeps its space. A document without a usable version
  // text still gets an entry, holding null; at() would throw if the key were missing.
  EXPECT_EQ(parsed.versions.at("offer"), std::optional<std::string>("2.0"));
  EXPECT_EQ(parsed.versions.at("privacy"), std::nullopt);
  EXPECT_EQ(parsed.versions.at("x"), std::nullopt);
  EXPECT_EQ(parsed.versions.at("y"), std::nullopt);
  EXPECT_EQ(parsed.urls, (std::map<std::string, std::string>{{"offer", " u"}}));
  for (const char* none : {R"({})", R"({"documents":[]})", R"([1])"})
    EXPECT_TRUE(legal::parse_versions(*jsonx::parse_strict(none)).versions.empty()) << none;
}

class LegalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and neighbouring tests out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("legal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    legal::load_from(dir_ / "legal.json");
  }
  void TearDown() override {
    // The shared state must stop pointing into the folder before the folder is deleted.
    legal::load_from({});
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LegalCommands, AcceptRevokeAndTheQueue) {
  // Document names must match exactly, in case and spacing. A refused call must not create the
  // file either.
  ASSERT_FALSE(legal::legal_accept("License", "t", "ru", std::nullopt));
  ASSERT_FALSE(legal::legal_accept(" license", "t", "ru", std::nullopt));
  EXPECT_FALSE(fs::exists(dir_ / "legal.json"));

  ASSERT_TRUE(legal::legal_accept("offer", "", "ru", std::nullopt));
  ASSERT_TRUE(legal::legal_accept("offer", "x", "en", std::nullopt));
  // The second acceptance replaces the first in the accepted map, but both stay in the queue, so
  // each one is delivered.
  auto f = legal::snapshot();
  EXPECT_EQ(f.accepted.size(), 1u);
  EXPECT_EQ(f.accepted["offer"].lang, "en");
  ASSERT_EQ(f.queue.size(), 2u);
  EXPECT_EQ(f.queue[0].ui_text_sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(legal::require_offer());

  // Never delivered, no pass running: the acceptances leave the queue and nothing is queued.
  ASSERT_TRUE(legal::legal_revoke("offer", "ru"));
  f = legal::snapshot();
  EXPECT_TRUE(f.queue.empty());
  EXPECT_FALSE(f.accepted.contains("offer"));
  EXPECT_EQ(legal::require_offer().error(), "legal:offer");

  // A pass may be sending it: the revocation is queued.
  ASSERT_TRUE(legal::legal_accept("privacy", "p", "ru", std::nullopt));
  legal::FLUSHING = true;
  ASSERT_TRUE(legal::legal_revoke("privacy", "ru"));
  legal::FLUSHING = false;
  f = legal::snapshot();
  // One entry, not two: the waiting acceptance is dropped and only the revocation remains.
  ASSERT_EQ(f.queue.size(), 1u);
  EXPECT_EQ(f.queue[0].action, "revoke");
  EXPECT_EQ(f.queue[0].ui_text_sha256, "");

  // Once an acceptance was delivered, a revocation always reaches the server, even when a newer
  // acceptance is still waiting.
  f.queue.clear();
  // snapshot returned a copy, so this edit has no effect on the module until the text is written
  // out and loaded again below.
  f.delivered["third_party"] = "t";
  {
    std::ofstream(dir_ / "legal.json") << legal::file_text(f);
  }
  legal::load_from(dir_ / "legal.json");
  ASSERT_TRUE(legal::legal_accept("third_party", "q", "ru", std::nullopt));
  ASSERT_TRUE(legal::legal_revoke("third_party", "ru"));
  f = legal::snapshot();
  ASSERT_EQ(f.queue.size(), 1u);
  EXPECT_EQ(f.queue[0].action, "revoke");

  // Never accepted: a revocation with the current version.
  ASSERT_TRUE(legal::legal_revoke("transitional", "ru"));
  EXPECT_EQ(legal::snapshot().queue.back().version, "1.1");
}

// Every save hands the consent to telemetry: what the saved file says, and the state in memory
// when the file cannot be written.
TEST_F(LegalCommands, TelemetryFollowsTheConsentOfEverySave) {
  struct Step {
    const char* what;
    // ASSERT macros need a function returning void. A failing one leaves just the lambda, so the
    // checks after the step still run.
    std::function<void()> act;
    bool collecting, reporting;
  };
  // The steps build on each other and their order matters. Collecting needs the consent; reporting
  // needs either the consent or the crash setting, so giving consent turns reporting on even while
  // crash reports are off.
  const std::vector<Step> steps = {
      {"crash reports off", [] { legal::legal_set_crash_anon(false); }, false, false},
      {"consent given",
       [] { ASSERT_TRUE(legal::legal_accept("consent_telemetry", "t", "ru", std::nullopt)); }, true,
       true},
      {"consent revoked", [] { ASSERT_TRUE(legal::legal_revoke("consent_telemetry", "ru")); },
       false, false},
      {"crash reports on", [] { legal::legal_set_crash_anon(true); }, false, true},
      {"consent given again",
       [] { ASSERT_TRUE(legal::legal_accept("consent_telemetry", "t", "ru", std::nullopt)); }, true,
       true},
  };
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "saved" : "the write fails");
    // A file where the folder should be: every save fails.
    if (!writable) std::ofstream(dir_ / "blocked") << "x";
    const fs::path path = writable ? dir_ / "legal.json" : dir_ / "blocked" / "legal.json";
    // Neither path exists yet, so both rounds start from an empty state.
    legal::load_from(path);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      EXPECT_EQ(telemetry::collecting(), step.collecting);
      EXPECT_EQ(telemetry::reporting(), step.reporting);
      if (!writable) {
        EXPECT_FALSE(fs::exists(path));
        // The failed write reaches the action log, with the error number as its detail.
        const auto ring = actionlog::snapshot();
        ASSERT_FALSE(ring.empty());
        EXPECT_EQ(ring.back().name, "legal.save");
        EXPECT_EQ(ring.back().kind, "warn");
        EXPECT_EQ(actionlog::strip_counter(ring.back().detail.value_or("")),
                  "errno=" + std::to_string(ENOTDIR));
        continue;
      }
      // The saved file is read again with telemetry's own reader, which must reach the same answer
      // as the state in memory.
      const telemetry::Consent on_disk = telemetry::read_consent(*storage::read_if_readable(path));
      EXPECT_EQ(telemetry::collecting_under(on_disk), step.collecting);
      EXPECT_EQ(telemetry::reporting_under(on_disk), step.reporting);
    }
  }
}

TEST_F(LegalCommands, QueueKeepsTheNewest64AndMailGetsTrimmed) {
  // The texts run from "0" to "64", one more than the queue holds, so the oldest entry is dropped.
  for (int i = 0; i < 65; ++i)
    ASSERT_TRUE(legal::legal_accept("consent_mailing", std::to_string(i), "ru", "  a@b.c "));
  auto f = legal::snapshot();
  ASSERT_EQ(f.queue.size(), 64u);
  EXPECT_EQ(f.queue.front().ui_text_sha256, legal::accept_body(f.queue.front(), "")["meta"]["ui"]);
  EXPECT_EQ(f.queue.back().email, "a@b.c");
  // An address passed with a license acceptance is not queued, unlike one passed with the mailing
  // consent.
  ASSERT_TRUE(legal::legal_accept("license", "x", "ru", std::string("a@b")));
  EXPECT_EQ(legal::snapshot().queue.back().email, "");
}

TEST_F(LegalCommands, ReaskAndFlags) {
  LegalFile f = accepted("consent_telemetry", "1.0");
  f.versions["consent_telemetry"] = "1.1";
  { std::ofstream(dir_ / "legal.json") << legal::file_text(f); }
  legal::load_from(dir_ / "legal.json");
  legal::legal_reask_done({"license", "consent_telemetry", "consent_mailing"}, "ru");
  f = legal::snapshot();
  // The license is not a consent and is ignored. Telemetry is marked as asked at the server's 1.1;
  // mailing has no server version, so it is marked with an empty text.
  EXPECT_EQ(f.asked, (std::map<std::string, std::string>{{"consent_mailing", ""},
                                                         {"consent_telemetry", "1.1"}}));
  // Being asked again without accepting ends the old consent: its acceptance goes and a revocation
  // of version 1.0, the one accepted, is queued.
  EXPECT_FALSE(f.accepted.contains("consent_telemetry"));
  ASSERT_EQ(f.queue.size(), 1u);
  EXPECT_EQ(f.queue[0].version, "1.0");

  legal::legal_set_crash_anon(false);
  EXPECT_EQ(legal::snapshot().crash_anon, std::optional<bool>(false));

  legal::set_model_known([](const std::string& id) { return id == "known"; });
  legal::legal_ack_models({"known", "unknown"});
  // The predicate is shared by the whole process, so it is cleared for the tests that follow.
  legal::set_model_known({});
  EXPECT_EQ(legal::snapshot().models.size(), 1u);
  EXPECT_TRUE(legal::snapshot().models.contains("known"));
}

TEST_F(LegalCommands, AnUnusableFileGoesAsideBeforeTheNextSave) {
  // The entry lacks its digest, language and time, so the reader refuses the file and the state
  // starts empty.
  const std::string bad = R"({"accepted":{"offer":{"version":"1.1"}}})";
  { std::ofstream(dir_ / "legal.json") << bad; }
  legal::load_from(dir_ / "legal.json");
  EXPECT_TRUE(legal::snapshot().accepted.empty());
  legal::legal_set_crash_anon(true);
  int asides = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename();
    if (name.starts_with("legal.unreadable-")) {
      ++asides;
      // The file set aside must keep the user's text byte for byte.
      EXPECT_EQ(storage::read_if_readable(e.path()), bad);
    }
  }
  EXPECT_EQ(asides, 1);
  EXPECT_TRUE(legal::parse_file(*storage::read_if_readable(dir_ / "legal.json")));
  // The next save does not set the good file aside.
  legal::legal_set_crash_anon(false);
  asides = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    asides += e.path().filename().string().starts_with("legal.unreadable-");
  EXPECT_EQ(asides, 1);
}

}  // namespace
