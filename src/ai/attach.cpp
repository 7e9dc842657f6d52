/*
 * Turns the files named in chat messages into JSON records that hold text, base64 or a reason for
 * failure. load_attachments passes files one by one to load_attachment, which checks existence and
 * size, then picks a route by name ending, by kind and, for pictures, by first bytes. Word text
 * goes through three in-place steps whose order matters. Pictures stream row by row through BoxFit
 * and are encoded again. The finished base64 enters a cache shared by the whole process behind one
 * mutex, so a repeat with the same path, size, time and side can skip the decoding.
 */
#include "src/ai/attach.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/docs_module.h"
#include "src/files/image_module.h"
#include "src/files/media.h"

namespace llm {
namespace {

// Reasons ending in ": " get a detail appended where they are used. REFUSED_PICTURE_TEXT begins
// with a space because it follows a format's name, as in "BMP моделям не показывают".
constexpr std::string_view NOT_FOUND_TEXT = "файл не найден или пуст";
constexpr std::string_view NOT_TEXT_TEXT = "это не текстовый файл — показать модели нечего";
constexpr std::string_view READ_FAILED_TEXT = "файл не прочитался: ";
constexpr std::string_view WORD_OPEN_TEXT = "не открылся: ";
constexpr std::string_view WORD_NOT_ZIP_TEXT = "это не .docx: ";
constexpr std::string_view WORD_NO_PART_TEXT =
    "в файле нет word/document.xml — это не документ Word";
constexpr std::string_view WORD_PART_TEXT = "часть документа не прочиталась: ";
constexpr std::string_view WORD_EMPTY_TEXT = "в документе нет текста";
constexpr std::string_view REFUSED_PICTURE_TEXT =
    " моделям не показывают — пересохраните в PNG или JPEG";

// The shift turns the byte limit back into megabytes: 16 << 20 is 16777216, and >> 20 gives the 16
// shown. A limit that is not a whole number of them would be shown rounded down.
std::string too_large_text() {
  return "файл больше " + std::to_string(MAX_ATTACHMENT >> 20) + " МБ — модели такое не показывают";
}

// A key of the page's record that is missing or of another type reads as the empty string.
std::string string_at(const json& file, const char* key) {
  if (!file.is_object()) return {};
  const auto it = file.find(key);
  return it != file.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The lengths are compared first because the subtraction is unsigned: for a name shorter than the
// ending it would wrap, and substr would throw.
bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The two fields shared by all records; the callers add "text", "mime", "b64" and the rest.
json record(std::string_view name, std::string_view kind) {
  json out = json::object();
  out["name"] = std::string(name);
  out["kind"] = std::string(kind);
  return out;
}

json error_record(std::string_view name, std::string reason) {
  json out = record(name, "error");
  out["text"] = std::move(reason);
  return out;
}

json text_record(std::string_view name, std::string text) {
  json out = record(name, "text");
  out["text"] = std::move(text);
  return out;
}

// Text past the longest kept is cut there, with a note saying so.
std::string cut_text(std::string_view text) {
  // The limit counts characters while size() counts bytes, so the test is whether the kept part is
  // shorter than the input: 150,000 two-byte letters are 300,000 bytes and stay whole. The note
  // comes on top of the limit.
  std::string out(text::first_chars(text, MAX_ATTACHMENT_CHARS));
  if (out.size() < text.size())
    out += "\n\n[…файл обрезан по " + std::to_string(MAX_ATTACHMENT_CHARS) + " знаков]";
  return out;
}

// A view of the same memory with nothing copied, so it must not outlive the string behind s.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Word ---------------------------------------------------------------------------------------

bool starts_with(std::string_view s, std::string_view start) {
  // substr clamps the count to what is there, so a text shorter than start compares unequal and
  // needs no length check.
  return s.substr(0, start.size()) == start;
}

// Each step below writes its text over the one it reads: what it keeps is never longer than
// what it has read so far, so the main part's buffer serves all of them.

// The text runs of the main part, with a line break after every paragraph, break and table row
// and a tab after every table cell; nothing of the tags themselves.
void word_walk(std::string& s) {
  // i reads and w writes in the same buffer with w never past i, and the resize waits for the end,
  // so d stays valid throughout. "<w:p><w:t>Hi</w:t></w:p>" becomes "Hi" and a line break.
  char* d = s.data();
  const std::size_t n = s.size();
  std::size_t w = 0, i = 0;
  bool in_run = false;
  while (i < n) {
    const auto* lt = static_cast<const char*>(std::memchr(d + i, '<', n - i));
    const std::size_t at = lt ? static_cast<std::size_t>(lt - d) : n;
    if (in_run && at > i) {
      // Source and destination may overlap once tags have been dropped, which memmove allows and
      // memcpy does not.
      std::memmove(d + w, d + i, at - i);
      w += at - i;
    }
    if (!lt) break;
    const auto* gt = static_cast<const char*>(std::memchr(d + at, '>', n - at));
    // A tag with no ">" is taken to run to the end of the part, which also ends the loop.
    const std::size_t end = gt ? static_cast<std::size_t>(gt - d) + 1 : n;
    const std::string_view tag(d + at, end - at);
    // The name must be followed by ">" or a space, since "<w:tbl>", "<w:tc>" and "<w:tab/>" begin
    // with "<w:t" too and hold no text of their own.
    if (starts_with(tag, "<w:t>") || starts_with(tag, "<w:t "))
      in_run = true;
    else if (starts_with(tag, "</w:t>"))
      in_run = false;
    else if (starts_with(tag, "</w:p>") || starts_with(tag, "<w:br") || starts_with(tag, "<w:cr") ||
             starts_with(tag, "</w:tr>"))
      d[w++] = '\n';
    else if (starts_with(tag, "</w:tc>"))
      d[w++] = '\t';
    i = end;
  }
  s.resize(w);
}

// The five named entities, as if replaced one after another in the order listed with "&amp;"
// last: an entity always runs from its "&" to its ";", with no other "&" inside, and what
// replaces one holds no "&", so one left-to-right pass gives the same text. Numeric references
// stay as they are.
void word_entities(std::string& s) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::size_t i = s.find('&');
  if (i == std::string::npos) return;
  char* d = s.data();
  const std::size_t n = s.size();
  // What stands before the first "&" is already in place, so writing starts there too.
  std::size_t w = i;
  while (i < n) {
    // Here s[i] is "&".
    const std::string_view rest(d + i, n - i);
    // The defaults serve an "&" that begins none of the five: it is copied as itself and reading
    // moves on one byte, so "&#160;" comes out unchanged and the loop still advances.
    char replaced = '&';
    std::size_t used = 1;
    for (const auto& [entity, c] : kNamed) {
      if (starts_with(rest, entity)) {
        replaced = c;
        used = entity.size();
        break;
      }
    }
    d[w++] = replaced;
    // Reading resumes after the entity, so its replacement is not looked at again: "&amp;lt;"
    // gives "&lt;" and not "<".
    i += used;
    const auto* amp = static_cast<const char*>(std::memchr(d + i, '&', n - i));
    const std::size_t next = amp ? static_cast<std::size_t>(amp - d) : n;
    std::memmove(d + w, d + i, next - i);
    w += next - i;
    i = next;
  }
  s.resize(w);
}

// White space off each line's end, no blank lines before the first line of text, at most one
// blank line in a row, white space off both ends of the whole.
std::string_view tidy_lines(std::string& s) {
  char* d = s.data();
  const std::size_t n = s.size();
  std::size_t w = 0, start = 0;
  bool blank_pending = false;
  // start equals n when the text ends in a line break; the empty line after it counts as blank,
  // and the loop then stops for lack of another break.
  while (start <= n) {
    const auto* nl = static_cast<const char*>(std::memchr(d + start, '\n', n - start));
    const std::size_t end = nl ? static_cast<std::size_t>(nl - d) : n;
    const std::size_t len = text::trim_unicode_end(std::string_view(d + start, end - start)).size();
    if (len == 0) {
      // Blank lines are remembered here and written when a later line has text, so those at the
      // start and end vanish and a run shrinks to one: "a", two blank lines and "b" become "a",
      // one blank line and "b".
      blank_pending = w > 0;
    } else {
      // The line breaks written here stand where the ones read before this line stood.
      if (w > 0) d[w++] = '\n';
      if (blank_pending) d[w++] = '\n';
      blank_pending = false;
      std::memmove(d + w, d + start, len);
      w += len;
    }
    if (!nl) break;
    start = end + 1;
  }
  s.resize(w);
  // The result is a view into s, so s must stay unchanged until the text is copied; word_record
  // does that through cut_text.
  return text::trim_unicode(s);
}

json word_record(const std::string& path, std::string_view name) {
  using Kind = docread::MemberError::Kind;
  // The size check in load_attachment covers the packed file alone. Unpacked XML can be many times
  // larger, so it has a limit of its own.
  auto xml = docs_module::zip_member_in(path, "word/document.xml", MAX_WORD_PART);
  if (!xml) {
    switch (xml.error().kind) {
      case Kind::Open:
        return error_record(name, std::string(WORD_OPEN_TEXT) + xml.error().text);
      case Kind::NotZip:
        return error_record(name, std::string(WORD_NOT_ZIP_TEXT) + xml.error().text);
      case Kind::NoMember:
        return error_record(name, std::string(WORD_NO_PART_TEXT));
      case Kind::Read:
        return error_record(name, std::string(WORD_PART_TEXT) + xml.error().text);
      case Kind::TooLarge:
        return error_record(name, std::string(WORD_PART_TEXT) + "слишком большой");
    }
  }
  if (!text::is_valid_utf8(*xml))
    return error_record(name, std::string(WORD_PART_TEXT) + "неверный UTF-8");
  // Tags must go before entities are decoded: a typed "<b>" is stored as "&lt;b&gt;" and, decoded
  // first, would be dropped as a tag. Both steps cut at ASCII characters, which cannot occur
  // inside a multi-byte UTF-8 sequence, so the validity checked above holds. Tidying comes last
  // because the walk adds the line breaks it works on.
  word_walk(*xml);
  word_entities(*xml);
  const std::string_view text = tidy_lines(*xml);
  if (text.empty()) return error_record(name, std::string(WORD_EMPTY_TEXT));
  return text_record(name, cut_text(text));
}

// ---- PDF ----------------------------------------------------------------------------------------

json pdf_record(const std::string& path, std::string_view name) {
  // Text and raw bytes are fetched separately, and one may fail without the other: unread bytes
  // leave "b64" empty, while failed extraction leaves "text" empty and puts the cause in "why".
  // Either way the record stays of kind "pdf".
  auto doc = docs_module::read_doc_in(path);
  auto bytes = storage::read_bytes(path, storage::Links::Follow, MAX_ATTACHMENT);
  json out = record(name, "pdf");
  out["mime"] = "application/pdf";
  out["b64"] = bytes ? text::base64_encode(*bytes) : std::string();
  if (!doc) {
    out["text"] = "";
    out["about"] = "PDF";
    out["why"] = std::move(doc.error());
    return out;
  }
  const std::uint64_t pages = doc->pages;
  std::string kept(text::first_chars(doc->text, MAX_ATTACHMENT_CHARS));
  if (kept.size() < doc->text.size()) {
    const std::uint64_t n = MAX_ATTACHMENT_CHARS;
    // At least 1, since it is the divisor of the page estimate below, which assumes text spread
    // evenly over the pages: 200,000 of 500,000 characters in 100 pages gives 200000 * 100 /
    // 500000 = 40. The estimate itself is also held to at least one page.
    const std::uint64_t all = std::max<std::uint64_t>(doc->chars, 1);
    kept += "\n\n[…прочитано " + std::to_string(n) + " знаков из " + std::to_string(all);
    if (pages >= 1)
      kept += " — примерно " + std::to_string(std::max<std::uint64_t>(n * pages / all, 1)) +
              " страниц из " + std::to_string(pages);
    kept += "]";
  }
  out["text"] = std::move(kept);
  out["about"] = pages < 1 ? std::string("PDF") : "PDF, страниц: " + std::to_string(pages);
  return out;
}

// ---- Pictures -----------------------------------------------------------------------------------

std::atomic<std::uint64_t> g_fits{0};

// Area averaging onto the target size as the rows arrive, so that only a row of sums is held
// beside the result. All edges are whole numbers: a source pixel spans `to` units and a target
// pixel `from` units, so every weight is the exact overlap. Colours are weighted by their alpha,
// so that what is transparent lends no colour to its neighbours.
class BoxFit final : public imagecodec::RowSink {
 public:
  explicit BoxFit(std::uint32_t side) : side_(side) {}

  bool begin(const imagecodec::Layout& layout) override {
    // Returning false leaves out_ empty, so complete() stays false and fitted reports nothing.
    // That covers pictures already small enough as well as sample layouts that load and emit do
    // not handle.
    if (std::max(layout.width, layout.height) <= side_) return false;
    if (layout.channels < 1 || layout.channels > 4 || (layout.depth != 8 && layout.depth != 16))
      return false;
    in_ = layout;
    // The smaller ratio makes both sides fit: 4000 x 3000 with side 1024 gives 0.256 and so 1024 x
    // 768. The floor of 1 matters for thin strips, where 10000 x 2 would otherwise round to a
    // height of 0.
    const double r = std::min(static_cast<double>(side_) / layout.width,
                              static_cast<double>(side_) / layout.height);
    const auto target = [r](std::uint32_t n) {
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(n * r)));
    };
    out_.width = target(layout.width);
    out_.height = target(layout.height);
    out_.channels = layout.alpha() ? 4 : 3;
    out_.pixels.assign(std::size_t{out_.width} * out_.height * out_.channels, '\0');
    const std::uint64_t from = layout.width, to = out_.width;
    spans_.resize(out_.width);
    for (std::uint64_t x = 0; x < to; ++x) {
      // Shrinking 5 pixels to 2, target 0 covers units 0 to 5: source pixel 0 with weight 2, pixel
      // 1 with 2 and pixel 2 with 1. Target 1 takes the other unit of pixel 2, then 2 each from
      // pixels 3 and 4. The weights of a target pixel add up to the source width, which across()
      // divides by.
      Span& s = spans_[x];
      const std::uint64_t lo = x * from, hi = (x + 1) * from;
      s.first = static_cast<std::uint32_t>(lo / to);
      s.last = static_cast<std::uint32_t>((hi - 1) / to);
      s.w_first = static_cast<float>(std::min((s.first + 1) * to, hi) - lo);
      s.w_last = s.last > s.first ? static_cast<float>(hi - s.last * to) : 0.0f;
    }
    const std::size_t c = layout.channels;
    src_.resize(std::size_t{layout.width} * c);
    row_.assign(std::size_t{out_.width} * c, 0.0f);
    acc_.assign(std::size_t{out_.width} * c, 0.0);
    return true;
  }

  void row(const void* samples) override {
    // Rows that come after the last target row are ignored, which keeps emit inside the pixel
    // buffer.
    if (done_ == out_.height) return;
    if (in_.depth == 16)
      load(static_cast<const std::uint16_t*>(samples));
    else
      load(static_cast<const std::uint8_t*>(samples));
    across();
    // This source row spans [y·to, (y+1)·to); target row j spans [j·from, (j+1)·from).
    const std::uint64_t from = in_.height, to = out_.height;
    std::uint64_t top = y_ * to;
    const std::uint64_t bottom = top + to;
    // A source row may straddle two target rows, so it is shared out in parts. With 5 rows shrunk
    // to 2, row 2 spans units 4 to 6: one unit completes target row 0, which is emitted, and the
    // other opens target row 1.
    while (top < bottom && done_ < out_.height) {
      const std::uint64_t end = (done_ + 1) * from;
      const std::uint64_t part = std::min(bottom, end) - top;
      const double w = static_cast<double>(part);
      for (std::size_t k = 0; k < acc_.size(); ++k) acc_[k] += w * row_[k];
      top += part;
      if (top == end) emit();
    }
    ++y_;
  }

  // The width test tells a picture turned down by begin, where done_ and the height are both 0,
  // from a finished one.
  bool complete() const { return out_.width > 0 && done_ == out_.height; }
  imagecodec::Raster take() { return std::move(out_); }

 private:
  struct Span {
    std::uint32_t first = 0, last = 0;
    float w_first = 0, w_last = 0;
  };

  template <class T>
  void load(const T* p) {
    const std::size_t c = in_.channels, n = std::size_t{in_.width} * c;
    if (!in_.alpha()) {
      for (std::size_t i = 0; i < n; ++i) src_[i] = static_cast<float>(p[i]);
      return;
    }
    // Alpha is the last channel of a pixel. The colours before it are multiplied by it here, and
    // emit divides by the summed alpha to undo that.
    for (std::size_t i = 0; i < n; i += c) {
      const float a = static_cast<float>(p[i + c - 1]);
      for (std::size_t k = 0; k + 1 < c; ++k) src_[i + k] = static_cast<float>(p[i + k]) * a;
      src_[i + c - 1] = a;
    }
  }

  // The row's sums across, each divided by the width it covers.
  void across() {
    const std::size_t c = in_.channels;
    const float inner = static_cast<float>(out_.width);
    const float norm = 1.0f / static_cast<float>(in_.width);
    for (std::uint32_t x = 0; x < out_.width; ++x) {
      const Span& s = spans_[x];
      for (std::size_t k = 0; k < c; ++k) {
        const float* p = src_.data() + k;
        // Pixels strictly between first and last are covered in full and share one weight, so they
        // are summed first and multiplied once.
        float mid = 0;
        for (std::uint32_t i = s.first + 1; i < s.last; ++i) mid += p[i * c];
        float sum = s.w_first * p[s.first * c] + inner * mid;
        if (s.last > s.first) sum += s.w_last * p[s.last * c];
        row_[x * c + k] = sum * norm;
      }
    }
  }

  // Target row `done_` is complete: its averages as 8-bit RGB or RGBA.
  void emit() {
    const std::size_t c = in_.channels, oc = out_.channels;
    // The weights of the source rows within one target row add up to the source height, so
    // dividing by it turns a sum into an average. The scale then maps 16-bit samples onto 0 to
    // 255.
    const double height = static_cast<double>(in_.height);
    const double scale = 255.0 / (in_.depth == 16 ? 65535.0 : 255.0);
    const auto to8 = [scale](double v) {
      return static_cast<char>(
          static_cast<std::uint8_t>(std::clamp(std::lround(v * scale), 0L, 255L)));
    };
    char* out = out_.pixels.data() + std::size_t{done_} * out_.width * oc;
    for (std::uint32_t x = 0; x < out_.width; ++x, out += oc) {
      const double* a = acc_.data() + std::size_t{x} * c;
      if (!in_.alpha()) {
        for (std::size_t k = 0; k < 3; ++k) out[k] = to8(a[c == 1 ? 0 : k] / height);
        continue;
      }
      // Colour is divided by the alpha sum, so the height cancels out. An opaque red pixel
      // averaged with an equally weighted transparent one stays red 255, with alpha 127.5 rounded
      // to 128. Where alpha is 0 the colour is set to 0, which avoids dividing by it.
      const double alpha = a[c - 1];
      for (std::size_t k = 0; k < 3; ++k)
        out[k] = alpha > 0 ? to8(a[c == 2 ? 0 : k] / alpha) : '\0';
      out[3] = to8(alpha / height);
    }
    // row() adds to these sums, so they must be zero before the next target row begins.
    std::fill(acc_.begin(), acc_.end(), 0.0);
    ++done_;
  }

  std::uint32_t side_;
  imagecodec::Layout in_;
  imagecodec::Raster out_;
  std::vector<Span> spans_;
  std::vector<float> src_;   // the source row, alpha-weighted
  std::vector<float> row_;   // its averages across
  std::vector<double> acc_;  // the target row's sums down
  // Source rows received so far; 64 bits wide so that y_ * to does not wrap.
  std::uint64_t y_ = 0;
  // Target rows finished, and thus also the index of the one being summed.
  std::uint32_t done_ = 0;
};

// The fitted picture, or nothing when it goes as it is.
std::optional<Picture> fitted(std::string_view bytes, std::uint32_t side) {
  // Counts attempts, including those that leave the picture as it is. Relaxed order is enough
  // because no other data depends on the counter.
  g_fits.fetch_add(1, std::memory_order_relaxed);
  BoxFit fit(side);
  const auto decoded = image_module::decode(bytes, fit);
  // A picture decoded only in part is not used, even if some target rows are ready; the callers
  // then send the original bytes.
  if (!decoded || *decoded != imagecodec::Decoded::Whole || !fit.complete()) return std::nullopt;
  const imagecodec::Raster raster = fit.take();
  const bool alpha = raster.channels == 4;
  auto encoded =
      alpha ? image_module::encode_png(raster) : image_module::encode_jpeg(raster, PICTURE_QUALITY);
  if (!encoded) return std::nullopt;
  return Picture{alpha ? "image/png" : "image/jpeg", std::move(*encoded)};
}

json picture_record(const json& file, const std::string& path, std::uint64_t size,
                    std::string_view name, const std::string& bytes) {
  // The type comes from the content, so a picture with a misleading file name still gets the right
  // mime type or refusal.
  const MimeOf kind = mime_of(bytes);
  if (kind.mime.empty())
    return error_record(name, kind.refused + std::string(REFUSED_PICTURE_TEXT));
  const auto shot = file.is_object() ? file.find("bridgeShot") : file.end();
  // Nothing but a JSON true selects the larger side of 1536; a missing field, a number or a string
  // means 1024.
  const bool bridge =
      file.is_object() && shot != file.end() && shot->is_boolean() && shot->get<bool>();
  const std::uint32_t side = bridge ? BRIDGE_SHOT_SIDE : PICTURE_SIDE;
  const std::string key = attach_cache_key(path, size, side);
  json out = record(name, "image");
  if (auto hit = attach_cache_get(key)) {
    out["mime"] = std::move(hit->mime);
    out["b64"] = std::move(hit->b64);
    return out;
  }
  auto picture = fitted(bytes, side);
  std::string mime = picture ? std::move(picture->mime) : kind.mime;
  std::string b64 = text::base64_encode(picture ? std::string_view(picture->bytes) : bytes);
  // Pictures left unfitted are stored as well, under their own mime type, so that the next request
  // skips the decoding attempt. The call takes copies because both strings are still needed for
  // the record.
  attach_cache_put(key, mime, b64);
  out["mime"] = std::move(mime);
  out["b64"] = std::move(b64);
  return out;
}

std::string mime_by_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Without a dot the whole name serves as the ending, so a file called just "png" counts as
  // image/png.
  const std::string ending =
      text::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ending == "jpeg" || ending == "jpg") return "image/jpeg";
  if (ending == "png") return "image/png";
  if (ending == "gif") return "image/gif";
  if (ending == "webp") return "image/webp";
  if (ending == "bmp") return "image/bmp";
  if (ending == "pdf") return "application/pdf";
  return "application/octet-stream";
}

// ---- The cache ----------------------------------------------------------------------------------

struct CacheEntry {
  std::string key;
  std::string mime;
  std::shared_ptr<const std::string> b64;  // copied out after the lock is let go
};

// entries and by_key hold the same set of pictures and change together under the mutex. The map's
// keys are views into the strings inside the list nodes, which works because list nodes do not
// move.
struct AttachCache {
  std::mutex mutex;
  std::list<CacheEntry> entries;  // oldest first
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> by_key;
  // Base64 bytes held in entries; keys and mime types are not counted.
  std::uint64_t total = 0;
};

AttachCache& cache() {
  // Kept until the process ends, also past the end of main for a chat still running.
  static AttachCache* c = new AttachCache();
  return *c;
}

}  // namespace

json load_attachments(const json& messages) {
  if (!messages.is_array()) return messages;
  json out = json::array();
  for (const json& message : messages) {
    const auto files = message.is_object() ? message.find("files") : message.end();
    if (!message.is_object() || files == message.end() || !files->is_array() || files->empty()) {
      out.push_back(message);
      continue;
    }
    json copy = message;
    // Failed files yield a record too, so "loaded" matches "files" index by index.
    json loaded = json::array();
    for (const json& file : *files) loaded.push_back(load_attachment(file));
    copy["loaded"] = std::move(loaded);
    out.push_back(std::move(copy));
  }
  return out;
}

json load_attachment(const json& file) {
  const std::string name = string_at(file, "name");
  const std::string kind = string_at(file, "kind");
  const std::string path = string_at(file, "path");
  // A NUL would end the path early and name another file.
  struct stat st {};
  if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      st.st_size <= 0)
    return error_record(name, std::string(NOT_FOUND_TEXT));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > MAX_ATTACHMENT) return error_record(name, too_large_text());
  // The name's ending is tested before the kind and regardless of case, so "Report.DOCX" is read
  // as Word even when the page calls it an image.
  const std::string lower = text::ascii_lower(name);
  if (ends_with(lower, ".docx")) return word_record(path, name);
  if (ends_with(lower, ".pdf")) return pdf_record(path, name);
  // At most the limit is read: a file that grew since the look-up is refused as too large.
  auto bytes = storage::read_bytes(path, storage::Links::Follow, MAX_ATTACHMENT);
  if (!bytes && bytes.error() == storage::TOO_LARGE) return error_record(name, too_large_text());
  if (kind == "text" || kind == "other") {
    if (!bytes || !text::is_valid_utf8(*bytes))
      return error_record(name, std::string(NOT_TEXT_TEXT));
    return text_record(name, cut_text(*bytes));
  }
  if (!bytes)
    return error_record(name, std::string(READ_FAILED_TEXT) + storage::os_error(bytes.error()));
  if (kind == "image") return picture_record(file, path, size, name, *bytes);
  // Kinds other than text, other and image go out as raw base64, with a mime type guessed from the
  // name because the content is not examined.
  json out = record(name, kind);
  out["mime"] = mime_by_name(name);
  out["b64"] = text::base64_encode(*bytes);
  return out;
}

MimeOf mime_of(std::string_view bytes) {
  using F = media::ImageFormat;
  static constexpr std::pair<F, const char*> kShown[] = {{F::Png, "image/png"},
                                                         {F::Jpeg, "image/jpeg"},
                                                         {F::Gif, "image/gif"},
                                                         {F::Webp, "image/webp"}};
  static constexpr std::pair<F, const char*> kRefused[] = {
      {F::Bmp, "BMP"}, {F::Tiff, "TIFF"}, {F::Psd, "PSD"}, {F::Heic, "HEIC"}, {F::Svg, "SVG"}};
  const auto b = as_bytes(bytes);
  // Formats a model can be shown are tried first; a match in the second table gives the name to
  // put in the refusal, and no match at all gives the general wording.
  for (const auto& [format, mime] : kShown)
    if (media::image_signature(b, format)) return {mime, {}};
  for (const auto& [format, name] : kRefused)
    if (media::image_signature(b, format)) return {{}, name};
  return {{}, "незнакомый формат"};
}

Picture fit_image(std::string_view mime, std::string_view bytes, std::uint32_t side) {
  // The mime argument matters only for an unchanged picture; a fitted one brings its own type.
  if (auto picture = fitted(bytes, side)) return std::move(*picture);
  return Picture{std::string(mime), std::string(bytes)};
}

std::uint64_t fits_run() {
  return g_fits.load(std::memory_order_relaxed);
}

std::string attach_cache_key(std::string_view path, std::uint64_t size, std::uint32_t side) {
  std::uint64_t mtime_ms = 0;
  struct stat st {};
  const std::string p(path);
  // c_str() ends at the first NUL, so a path holding one would look up another file. If the
  // look-up fails or the time is negative, the time part stays 0 and a key is still made. 5 s and
  // 250,000,000 ns give 5250 ms.
  if (p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
    mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  // A key looks like "/p/a.png|1000|5250|1024". A changed file gets a new key, and its old entry
  // stays until it is pushed out; the same picture at two sides takes two entries.
  std::string key(path);
  key += '|';
  key += std::to_string(size);
  key += '|';
  key += std::to_string(mtime_ms);
  key += '|';
  key += std::to_string(side);
  return key;
}

std::optional<CachedPicture> attach_cache_get(std::string_view key) {
  AttachCache& c = cache();
  std::string mime;
  std::shared_ptr<const std::string> b64;
  {
    std::lock_guard lock(c.mutex);
    // A hit does not move the entry, so eviction goes by time of insertion and not by last use.
    const auto it = c.by_key.find(key);
    if (it == c.by_key.end()) return std::nullopt;
    mime = it->second->mime;
    b64 = it->second->b64;
  }
  // The long copy happens outside the lock; the shared pointer keeps the text alive even if
  // another thread evicts the entry meanwhile.
  return CachedPicture{std::move(mime), *b64};
}

void attach_cache_put(std::string key, std::string mime, std::string b64) {
  auto shared = std::make_shared<const std::string>(std::move(b64));
  const std::uint64_t size = shared->size();
  AttachCache& c = cache();
  std::lock_guard lock(c.mutex);
  // Two threads may fit the same picture at once; the second result is dropped here, before it can
  // add to total.
  if (c.by_key.contains(key)) return;
  c.entries.push_back(CacheEntry{std::move(key), std::move(mime), std::move(shared)});
  const auto added = std::prev(c.entries.end());
  // The view must be taken from the key inside the node, since the parameter has been moved from.
  c.by_key.emplace(added->key, added);
  c.total += size;
  // An entry larger than the whole limit pushes out all others and then itself. The map entry goes
  // before its node, because its key points into that node.
  while (c.total > ATTACH_CACHE_BYTES && !c.entries.empty()) {
    const CacheEntry& oldest = c.entries.front();
    c.total -= std::min<std::uint64_t>(c.total, oldest.b64->size());
    c.by_key.erase(oldest.key);
    c.entries.pop_front();
  }
}

}  // namespace llm
