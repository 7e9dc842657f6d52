/*
 * Keeps the running GPU exports in a map by job id and turns the page's raw requests into messages
 * for an export's thread. gpu_export_source and gpu_export_frame parse headers and body, build an
 * ExportMsg and pass it to send_to_session, which copies the session's handles out under the
 * registry's lock and sends without holding it. Failures travel the other way through ErrorSlot:
 * the thread stores its text, and a later send that fails reports it. Malformed required headers
 * refuse the request, while malformed x-vids and x-drop lists count as empty.
 */
#include "src/render/session.h"

#include <limits>

#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/files/upload.h"
#include "src/media/progress.h"

std::expected<void, gpuexport::Session> GpuExportState::insert(const std::string& job,
                                                               gpuexport::Session s) {
  std::lock_guard lock(mu_);
  // Tested before the emplace, so a refused session is still whole when it is moved back to the
  // caller.
  if (sessions_.count(job)) return std::unexpected(std::move(s));
  sessions_.emplace(job, std::move(s));
  return {};
}

std::optional<gpuexport::Session> GpuExportState::take(const std::string& job) {
  std::optional<gpuexport::Session> out;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(job);
  if (it == sessions_.end()) return out;
  out.emplace(std::move(it->second));
  sessions_.erase(it);
  return out;
}

std::optional<gpuexport::SessionHandles> GpuExportState::handles(const std::string& job) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(job);
  if (it == sessions_.end()) return std::nullopt;
  // Copies, so the caller can wait on a full queue while other commands use the registry, and the
  // handles stay valid if the session is taken meanwhile.
  return gpuexport::SessionHandles{it->second.tx, it->second.cancel, it->second.error};
}

namespace gpuexport {
namespace {

// The header's text when it is present and visible ASCII.
std::optional<std::string_view> visible_header(const shell::Headers& headers,
                                               std::string_view name) {
  const std::string* v = headers.get(name);
  if (!v || !text::is_visible_ascii(*v)) return std::nullopt;
  return std::string_view(*v);
}

// Decimal digits only, at least one, at most `limit`.
std::optional<std::uint64_t> digits_up_to(std::string_view s, std::uint64_t limit) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This is v * 10 + d > limit, rearranged so it cannot overflow. With limit 4294967295 and v =
    // 429496729, digit 5 gives (limit - 5) / 10 = 429496729 and passes; digit 6 gives 429496728
    // and is refused. The limit must be at least 9.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A JSON integer 0 … 2^32 − 1 (the reader keeps every non-negative integer as unsigned).
std::optional<std::uint32_t> json_u32(const jsonx::json& v) {
  // Floats, including 5.0, and negative numbers are refused here.
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<jsonx::json> json_header(const shell::Headers& headers, std::string_view name) {
  auto v = visible_header(headers, name);
  if (!v) return std::nullopt;
  auto parsed = jsonx::parse_strict(*v);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return parsed;
}

}  // namespace

void ErrorSlot::set(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::optional<std::string> ErrorSlot::get() {
  std::lock_guard lock(mu_);
  return text_;
}

std::expected<std::uint32_t, std::string> header_u32(const shell::Headers& headers,
                                                     std::string_view name) {
  auto v = visible_header(headers, name);
  // One sign only: "+7" reads as 7, while "+" and "++7" fail in digits_up_to.
  if (v && v->starts_with('+')) v->remove_prefix(1);
  std::optional<std::uint64_t> n;
  if (v) n = digits_up_to(*v, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected("заголовок " + std::string(name));
  return static_cast<std::uint32_t>(*n);
}

std::string job_header(const shell::Headers& headers) {
  auto v = visible_header(headers, "x-job");
  return v ? std::string(*v) : std::string();
}

std::expected<std::int64_t, std::string> frame_number(const shell::Headers& headers) {
  auto v = visible_header(headers, "x-n");
  if (!v) return std::unexpected(std::string(FRAME_NUMBER_TEXT));
  const bool negative = v->starts_with('-');
  if (negative || v->starts_with('+')) v->remove_prefix(1);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range is one longer: "-9223372036854775808" is accepted, the same digits without
  // the minus are refused.
  auto n = digits_up_to(*v, negative ? kMax + 1 : kMax);
  if (!n) return std::unexpected(std::string(FRAME_NUMBER_TEXT));
  if (!negative) return static_cast<std::int64_t>(*n);
  // Two's complement: the magnitude of the least value is one past the greatest.
  return static_cast<std::int64_t>(~*n + 1);
}

std::vector<std::pair<std::uint32_t, std::string>> vids_header(const shell::Headers& headers) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  auto list = json_header(headers, "x-vids");
  if (!list) return out;
  for (const auto& pair : *list) {
    // One bad element empties the whole list; pairs already read are not returned.
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string()) return {};
    auto handle = json_u32(pair[0]);
    if (!handle) return {};
    out.emplace_back(*handle, pair[1].get<std::string>());
  }
  return out;
}

std::vector<std::uint32_t> drop_header(const shell::Headers& headers) {
  std::vector<std::uint32_t> out;
  auto list = json_header(headers, "x-drop");
  if (!list) return out;
  for (const auto& v : *list) {
    auto handle = json_u32(v);
    if (!handle) return {};
    out.push_back(*handle);
  }
  return out;
}

std::expected<shell::Bytes, std::string> body_bytes(shell::Payload& body) {
  if (body.stream) {
    shell::Bytes out;
    // Only a reservation: the loop ends on an empty piece, not on reaching this size.
    out.reserve(static_cast<std::size_t>(body.stream->size()));
    for (;;) {
      auto piece = body.stream->next();
      if (!piece) return std::unexpected(std::move(piece.error()));
      // An empty piece marks the end of the stream.
      if (piece->empty()) return out;
      out.insert(out.end(), piece->begin(), piece->end());
    }
  }
  if (body.is_bytes()) return std::move(std::get<shell::Bytes>(body.data));
  if (body.is_text())
    if (!body.read_text()) return std::unexpected(std::string(NOT_BYTES_TEXT));
  auto bytes = upload::bytes_from_json(body.as_json());
  if (!bytes) return std::unexpected(std::string(NOT_BYTES_TEXT));
  return std::move(*bytes);
}

std::expected<void, std::string> send_to_session(GpuExportState& state, const std::string& job,
                                                 ExportMsg message) {
  auto h = state.handles(job);
  if (!h) return std::unexpected(std::string(NOT_BEGUN_TEXT));
  // Checked before the send, so nothing more is queued for a cancelled job; a session without a
  // flag skips the check.
  if (h->cancel && h->cancel->load()) return std::unexpected(std::string(ffmpeg::CANCELLED_TEXT));
  if (h->tx.send(std::move(message))) return {};
  // Prefers the thread's own reason for the failed send; STOPPED_TEXT is used when none was
  // stored.
  if (auto stored = h->error->get()) return std::unexpected(std::move(*stored));
  return std::unexpected(std::string(STOPPED_TEXT));
}

ThreadResult set_error(ErrorSlot& slot, std::string_view text) {
  // The slot keeps its own copy, so a later send can report the text after the thread has ended.
  slot.set(std::string(text));
  return std::unexpected(std::string(text));
}

std::string native_note(std::string_view text) {
  return "native: " + std::string(text);
}

std::expected<void, std::string> gpu_export_source(GpuExportState& state,
                                                   shell::CallRequest& request) {
  const std::string job = job_header(request.headers);
  ExportMsg::Source source;
  // Pairs each header with the field it fills; the first one that fails ends the call, before the
  // body is read.
  for (auto [name, field] : {std::pair{"x-handle", &source.handle}, std::pair{"x-w", &source.width},
                             std::pair{"x-h", &source.height}}) {
    auto v = header_u32(request.headers, name);
    if (!v) return std::unexpected(std::move(v.error()));
    *field = *v;
  }
  auto rgba = body_bytes(request.payload);
  if (!rgba) return std::unexpected(std::move(rgba.error()));
  source.rgba = std::move(*rgba);
  return send_to_session(state, job, ExportMsg{std::move(source)});
}

std::expected<void, std::string> gpu_export_frame(GpuExportState& state,
                                                  shell::CallRequest& request) {
  const std::string job = job_header(request.headers);
  // A bad frame number ends the call before anything is queued.
  auto n = frame_number(request.headers);
  if (!n) return std::unexpected(std::move(n.error()));
  auto vids = vids_header(request.headers);
  auto handles = drop_header(request.headers);
  // Sent ahead of the frame, so in queue order the thread releases these handles before it works
  // on the frame that comes after; an empty list sends nothing.
  if (!handles.empty())
    if (auto sent = send_to_session(state, job, ExportMsg{ExportMsg::Drop{std::move(handles)}});
        !sent)
      return sent;
  // A refused body leaves the Drop sent above in place: those handles are released either way.
  auto body = body_bytes(request.payload);
  if (!body) return std::unexpected(std::move(body.error()));
  return send_to_session(state, job,
                         ExportMsg{ExportMsg::Frame{*n, std::move(vids), std::move(*body)}});
}

}  // namespace gpuexport
