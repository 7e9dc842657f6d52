/*
 * Checks three helpers for media requests: the time limit by video size, the choice of an audio
 * format word, and the JSON body of an audio request.
 */
#include "src/ai/agg_media.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using agg::json;

// The base is 60 s. One byte over a mebibyte starts a second one, so 60 + 2 * 8 = 76; 105 started
// ones reach 900 exactly. The largest 64-bit size guards the rounding up against overflow.
TEST(VideoTimeout, EightSecondsForEveryStartedMebibyteUpToNineHundredInAll) {
  constexpr std::uint64_t MIB = 1 << 20;
  const struct {
    std::uint64_t bytes;
    long seconds;
  } cases[] = {{0, 60},
               {1, 68},
               {MIB, 68},
               {MIB + 1, 76},
               {104 * MIB, 892},
               {104 * MIB + 1, 900},
               {~std::uint64_t{0}, 900}};
  for (const auto& c : cases) EXPECT_EQ(agg::video_timeout(c.bytes).count(), c.seconds) << c.bytes;
}

// The page's word is trimmed, stripped of leading dots and lowercased, but not held to known
// formats: "Ogg Opus" passes. A hidden file's name is no extension.
TEST(AudioFormat, ThePagesWordThenTheReferencesExtensionThenMp3) {
  const struct {
    const char* ref;
    const char* format;
    const char* word;
  } cases[] = {
      {"local-media://x.OGG", "", "ogg"},
      {"local-media://x.OGG", " ..MP3 ", "mp3"},
      {"local-media://x.OGG", " \t", "ogg"},
      {"local-media://local-media://a.Flac", "", "flac"},
      {"/music/take.Wav/", "", "wav"},
      {"/music/take.wav/.", "", "wav"},
      {"/music/noext", "", "mp3"},
      {"/music/.hidden", "", "mp3"},
      {"/music/trailing.", "", "mp3"},
      {"/music/a.b/..", "", "mp3"},
      {"", "", "mp3"},
      {"x.wav", "Ogg Opus", "ogg opus"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agg::audio_format(c.ref, c.format), c.word) << c.ref << " / " << c.format;
}

TEST(AudioBody, OnlyATranscriptionOfObjectParamsCarriesTheSound) {
  const auto body = [](const char* kind, json params) {
    agg::AudioReq r{" k ", kind, "m", std::move(params), "local-media://s.WAV", ""};
    return json::parse(agg::audio_body("acct", std::move(r), "\x01\x02\xFF"));
  };
  // Old audio and format values are replaced; AQL/ is the base64 of bytes 01 02 FF.
  const json sent = body("transcribe", json{{"lang", "ru"}, {"audio", "old"}, {"format", "x"}});
  EXPECT_EQ(sent, json::parse(R"({"idempotency_key":" k ","key":"acct","kind":"transcribe",
      "model":"m","params":{"lang":"ru","audio":"AQL/","format":"wav"}})"));
  EXPECT_EQ(body("transcribe", json::array({1}))["params"], json::array({1}));
  EXPECT_EQ(body("transcribe", nullptr)["params"],
            json::parse(R"({"audio":"AQL/","format":"wav"})"));
  // The kind is matched by case, so no sound is added here, yet null params still become an
  // object.
  EXPECT_EQ(body("Transcribe", nullptr)["params"], json::object());
}

}  // namespace
