#pragma once
// The AI service's quotes, reference data and media jobs: price quotes, the cost statistics and
// the capability list; audio jobs, whose sounds are read from or stored in the media folder; video
// jobs started, polled and fetched into the media folder. No state is kept between calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/ai/agg.h"
#include "src/core/app.h"
#include "src/core/args.h"
#include "src/net/http.h"

namespace agg {

// A file of the media folder named in a request or an answer.
inline constexpr std::string_view MEDIA_REF = "local-media://";
inline constexpr std::string_view PRICE_PATH = "/v1/ai/price";
inline constexpr std::string_view AUDIO_PATH = "/v1/ai/audio";
inline constexpr std::string_view AUDIO_PRICE_PATH = "/v1/ai/audio/price";
inline constexpr std::string_view VIDEO_PATH = "/v1/ai/video";
inline constexpr std::string_view VIDEO_PRICE_PATH = "/v1/ai/video/price";
inline constexpr std::string_view CAPABILITIES_PATH = "/v1/ai/capabilities";
inline constexpr std::string_view AVG_COST_PATH = "/v1/models/avg-cost";

// The requests as the page sends them; keys they do not name are ignored.
struct PriceReq {
  std::string model;
  std::string quality;
  std::string size;
  std::string shape;
  std::int64_t references = 0;
};

struct AudioReq {
  std::string idempotency_key;
  std::string kind;
  std::string model;
  json params;  // null when missing; sent as {}
  std::string audio_ref;
  std::string format;
};

struct AudioPriceReq {
  std::string model;
  std::int64_t characters = 0;
};

struct VideoReq {
  std::string idempotency_key;
  std::string model;
  json params;  // null when missing; sent as {}
};

struct VideoPriceReq {
  std::string model;
  std::int64_t duration = 0;
  std::string resolution;
  std::string aspect_ratio;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// The query of each quote, in the order it is sent.
Query price_query(const PriceReq& request);
Query audio_price_query(const AudioPriceReq& request);
Query video_price_query(const VideoPriceReq& request);

// The answers read leniently: a missing or mistyped key takes its default. Each object's keys
// keep the order the page knows.
json price_quote(const json& answer);
json audio_price_quote(const json& answer);
json video_price_quote(const json& answer);
// An audio job's answer without its sound ("audio" empty).
json audio_answer(const json& answer);
json video_status(const json& answer, std::string_view text);

struct AvgRow {
  std::string model;
  double avg_tokens = 0;
};
// The rows of an avg-cost answer: each element of "models" with a non-empty "model" and a finite
// numeric "avg_tokens", in order.
std::vector<AvgRow> avg_rows(const json& answer);
// The texts of the array under the key, in order; anything else gives none.
std::vector<std::string> strings_of(const json& answer, std::string_view key);

// The format word of a sound: the page's word (dots and blanks off, ASCII lower case), else the
// reference's own extension, else "mp3".
std::string audio_format(std::string_view reference, std::string_view format);
// The extension a returned sound is stored under, from its "mime_type".
std::string audio_extension(const json& result);
// The bytes of the sound a reference names: a media-folder file after MEDIA_REF (a plain name
// only), or any file path.
std::expected<std::string, AggErr> audio_bytes(lib::App& app, std::string_view reference);
// The JSON text of an audio job; for "transcribe" the sound goes into an object's params.
std::string audio_body(const std::string& key, AudioReq request, std::string_view sound);

// The whole exchange of a video start: 60 s, and 8 s more for every started mebibyte of the body,
// at most 900 s.
std::chrono::seconds video_timeout(std::uint64_t body_bytes);
// A GET of a video job's address on the service's client, the account key in "x-vorn-key" and
// redirects kept to the same host; an error when the key cannot travel in a header.
std::expected<llm::Request, std::string> video_get(std::string url, std::string_view key,
                                                   std::chrono::seconds timeout);
// The job's address: the service's base, VIDEO_PATH and the job id as one path segment.
std::string video_url(std::string_view job_id, std::string_view tail = {});

// Page commands. The quotes and jobs reject with the AggErr object; the statistics and the
// capability list with a text.
std::expected<json, std::string> agg_model_stats();
std::expected<json, std::string> agg_capabilities();
std::expected<json, json> agg_price(PriceReq request);
std::expected<json, json> agg_audio(lib::App& app, AudioReq request);
std::expected<json, json> agg_audio_price(AudioPriceReq request);
std::expected<json, json> agg_video_start(VideoReq request);
std::expected<json, json> agg_video_status(std::string job_id);
std::expected<json, json> agg_video_fetch(lib::App& app, std::string job_id);
std::expected<json, json> agg_video_price(VideoPriceReq request);

}  // namespace agg

namespace args {

template <>
struct Reader<agg::PriceReq> {
  static constexpr std::string_view expected = "struct PriceReq";
  static std::optional<agg::PriceReq> read(const json& v, std::string& cause);
};
template <>
struct Reader<agg::AudioReq> {
  static constexpr std::string_view expected = "struct AudioReq";
  static std::optional<agg::AudioReq> read(const json& v, std::string& cause);
};
template <>
struct Reader<agg::AudioPriceReq> {
  static constexpr std::string_view expected = "struct AudioPriceReq";
  static std::optional<agg::AudioPriceReq> read(const json& v, std::string& cause);
};
template <>
struct Reader<agg::VideoReq> {
  static constexpr std::string_view expected = "struct VideoReq";
  static std::optional<agg::VideoReq> read(const json& v, std::string& cause);
};
template <>
struct Reader<agg::VideoPriceReq> {
  static constexpr std::string_view expected = "struct VideoPriceReq";
  static std::optional<agg::VideoPriceReq> read(const json& v, std::string& cause);
};

}  // namespace args
