#pragma once
// The client of the maker's AI service: generation requests with their idempotency keys, deadline,
// download slots and progress events; the service's refusal texts and retry hints; the waiting
// records of image requests and their sending again after a restart.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/abort.h"
#include "src/core/app.h"
#include "src/core/args.h"
#include "src/core/jobs.h"
#include "src/core/runtime.h"
#include "src/net/http.h"
#include "src/shell/ipc.h"

namespace agg {

using json = jsonx::json;

// A generation request as the page sends it; keys it does not name are ignored.
struct AggReq {
  std::string idempotency_key;
  std::optional<std::uint64_t> timeout_sec;
  std::string kind;
  std::string model;
  json params;  // null when missing; sent as {}
  std::string job;
  std::string page;
};

// A generation's outcome; its JSON keeps this order.
struct AggAnswer {
  json result = json::object();
  std::int64_t credits_charged = 0;
  std::int64_t credits_left = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::optional<double> tokens_charged;
  std::optional<std::int64_t> token_rate_kopecks;
};

// The payload of "agg-progress".
struct AggProgress {
  std::string key;
  std::string job;
  std::string phase;  // "draw", "queue" or "load"
  std::uint64_t got = 0;
  std::uint64_t total = 0;
};
json to_json(const AggProgress& progress);

// A failure of a request to the service: the status of a refusal, else 0; a Russian sentence;
// the seconds after which the same request may be tried again (0: no hint).
struct AggErr {
  std::uint16_t code = 0;
  std::string message;
  std::int64_t retry_after_seconds = 0;
};

inline constexpr std::string_view PROGRESS_EVENT = "agg-progress";
inline constexpr std::string_view GENERATE_PATH = "/v1/ai/generate";
inline constexpr std::string_view BLANK_KEY_TEXT =
    "внутренняя ошибка: запрос без ключа идемпотентности";
inline constexpr std::string_view TOO_BIG_TEXT = "ответ сервера больше 256 МБ — не принят";
// Answers past this are refused: a hostile or broken server cannot fill memory.
inline constexpr std::uint64_t MAX_ANSWER = std::uint64_t{256} << 20;
inline constexpr int DOWNLOAD_PERMITS = 4;
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{7200};
inline constexpr std::chrono::seconds BODY_SILENCE{45};
inline constexpr std::chrono::milliseconds LOAD_GAP{200};

// An object's member under the key; none for another value or a missing key.
const json* member(const json& value, std::string_view key);

// {"code","message","retry_after_seconds"}: compact text, and the value.
std::string err_json(const AggErr& error);
json err_value(const AggErr& error);
// An error text read back: the JSON of an object with all three keys (others ignored) or of an
// array of the three values in order; none for any other text.
std::optional<AggErr> err_of_text(std::string_view text);

// The stored account key, or the 401 error saying that none is stored or that it cannot be read.
std::expected<std::string, AggErr> key_or_local_err();
// The service's own explanation of a refusal, trimmed.
std::optional<std::string> server_message(const json& value, std::string_view text);
// The message of a refusal: the fixed text of the status and the explanation. A 401 also writes
// its line to the network log.
std::string refusal_message(std::uint16_t status, const json& value, std::string_view text);
// A "retry-after" header as whole seconds, 0 when it is missing or not a plain decimal number.
std::int64_t retry_after_header(const std::optional<std::string>& header);
// The retry hint of a refusal: the body's whole "retry_after_seconds" of at least 1, else the
// header; 0 below 1 and for 451.
std::int64_t retry_hint(std::uint16_t status, const json& value,
                        const std::optional<std::string>& header);

// Only what the page needs of the service's "result": {"data": [{"b64_json"}...], "text"}.
json white_result(json value);
// The outcome read from a successful answer's value.
AggAnswer answer_of(json value);
json usage_json(const AggAnswer& answer);
json usage_json(AggAnswer&& answer);
// The deadline for the answer's head: 300 s without timeout_sec, else 30 to 900 s.
std::chrono::seconds deadline_of(const AggReq& request);

using Progress = std::function<void(const AggProgress&)>;
// Tells the callback, when there is one, that an answer waits for a download slot.
void report_queued(const Progress& progress, const AggReq& request, std::uint64_t total);

// When "load" goes out while a body arrives: at most once per LOAD_GAP on its clock, and always
// when the body reaches a known total.
class LoadThrottle {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoadThrottle(Now now = {});
  // The first "load" went out now.
  void start();
  // Whether "load" goes out for this much of the body; the time is then taken as the last event's.
  bool due(std::uint64_t got, std::uint64_t total);

 private:
  std::chrono::steady_clock::time_point now() const;
  Now now_;
  std::chrono::steady_clock::time_point last_{};
};

// The acceptance of the public offer, which lies in a wing above: the program sets it at start.
// Without it every paid request is refused as not accepted.
using OfferCheck = std::function<std::expected<void, std::string>()>;
void set_offer_check(OfferCheck check);
// Nothing while the offer is accepted, else the refusal text ("legal:offer" without a check).
std::expected<void, std::string> check_offer();

// The shared client for the service's address.
const llm::Client& client();

// The one POST of a generation request: progress through the callback only, no job entry, no
// journal. The token ends it at once, its download slot freed.
std::expected<AggAnswer, AggErr> send_generate(const AggReq& request, const Progress& progress = {},
                                               const rt::CancelToken& token = {});
// send_generate with "agg-progress" sent to the pages; a failure as its JSON text.
std::expected<AggAnswer, std::string> run_generate(const AggReq& request, lib::App& app,
                                                   const rt::CancelToken& token = {});
void emit_progress(lib::App& app, const AggProgress& progress);

// The waiting record's request: all seven members under their own keys.
json journal_req(const AggReq& request);
// Sends a restored request again and stores its outcome under its key and run id.
void resume_job(lib::App& app, AggReq request, std::uint64_t run_id);
// The start-up's step for one young waiting record: its request read back, registered and handed
// to resume_job; false when the request does not read (the record then goes).
bool resume_waiting(lib::App& app, const jobs::Waiting& record);

// Page command: the answer, or the AggErr object as the rejection.
void agg_generate(shell::Responder reply, lib::App& app, Aborts& aborts, Jobs& jobs,
                  AggReq request);

}  // namespace agg

namespace args {

template <>
struct Reader<agg::AggReq> {
  static constexpr std::string_view expected = "struct AggReq";
  static std::optional<agg::AggReq> read(const json& v, std::string& cause);
};

}  // namespace args
