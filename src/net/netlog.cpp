/*
 * Keeps a bounded in-memory list of stamped text lines and cleans each one before it is stored.
 * log_line reads the user name, then stamps, cleans and appends under g_mu, so tail hands out text
 * that is already scrubbed. scrub_as cuts the text at delimiters, and clean_token sends each token
 * to the URL, path or plain-name treatment. The two page commands shorten their input first and
 * then go through log_line like everyone else.
 */
#include "src/net/netlog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "src/core/text.h"

namespace net {
namespace {

std::mutex g_mu;
std::deque<std::string> g_lines;

const std::string_view USER_MARK = "<пользователь>";
const std::string_view PATH_MARK = "<путь>";
const std::string_view HIDDEN_USER = "<скрыто>@";

// These characters end a token and are copied through unchanged, so a path or URL in quotes or
// brackets is judged without them.
bool is_delimiter(char32_t c) {
  return text::is_unicode_space(c) || c == U'"' || c == U'\'' || c == U'(' || c == U')' ||
         c == U'«' || c == U'»';
}

// The code point that ends just before byte `at`.
char32_t code_point_before(std::string_view s, std::size_t at) {
  // `at` must be above 0, or the subtraction wraps. The walk back over continuation bytes stops
  // after four, the longest UTF-8 sequence.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && at - start < 4)
    --start;
  return text::decode_utf8_at(s, start).c;
}

std::string replace_user(std::string_view piece, std::string_view user) {
  // Names under two bytes are left alone, since replacing a single letter would riddle the text
  // with marks.
  if (user.size() < 2 || piece.find(user) == std::string_view::npos) return std::string(piece);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = piece.find(user); at != std::string_view::npos;
       at = piece.find(user, at + 1)) {
    // The search advances one byte at a time, so a hit inside a name already replaced is skipped
    // here. A hit refused below leaves `from` alone, and its text is copied later.
    if (at < from) continue;
    const std::size_t end = at + user.size();
    // Only a whole word counts: with user "ann", "joanna" stays as it is because letters touch the
    // match.
    const bool open = at == 0 || !text::is_word_char(code_point_before(piece, at));
    const bool close = end == piece.size() || !text::is_word_char(text::decode_utf8_at(piece, end).c);
    if (!open || !close) continue;
    out.append(piece.substr(from, at - from));
    out.append(USER_MARK);
    from = end;
  }
  out.append(piece.substr(from));
  return out;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool looks_like_path(std::string_view t) {
  if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\'))
    return true;
  if (t.starts_with("\\\\")) return true;
  for (std::string_view mark : {"\\Users\\", "/Users/", "/home/", "\\home\\"})
    if (t.find(mark) != std::string_view::npos) return true;
  return false;
}

std::string clean_url(std::string_view token, std::string_view user) {
  std::string_view kept = token;
  std::string_view back;
  if (const std::size_t cut = token.find_first_of("?#"); cut != std::string_view::npos) {
    kept = token.substr(0, cut);
    std::size_t run = token.size();
    while (run > cut && std::string_view("),.:;").find(token[run - 1]) != std::string_view::npos)
      --run;
    back = token.substr(run);
  }
  // The user part of the authority never reaches the log.
  std::string out;
  const std::size_t scheme_end = kept.find("://");
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(kept.find('/', authority), kept.size());
  // The search ends with the authority, so an '@' in the path is no user part. Taking the last '@'
  // hides a password that itself contains one.
  const std::size_t at = kept.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    out = replace_user(kept.substr(0, authority), user);
    out.append(HIDDEN_USER);
    out.append(replace_user(kept.substr(at + 1), user));
  } else {
    out = replace_user(kept, user);
  }
  out.append(back);
  return out;
}

std::string clean_token(std::string_view token, std::string_view user) {
  if (token.find("://") != std::string_view::npos) return clean_url(token, user);
  if (looks_like_path(token)) {
    std::string_view last;
    std::string_view rest = token;
    while (!rest.empty()) {
      const std::size_t sep = rest.find_first_of("/\\");
      const std::string_view piece = rest.substr(0, sep);
      // Empty pieces are passed over, so "/home/ann/" yields "ann", which replace_user then masks
      // if it is the user.
      if (!piece.empty()) last = piece;
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
    if (last.empty()) return std::string(PATH_MARK);
    return replace_user(last, user);
  }
  return replace_user(token, user);
}

std::string user_name() {
  for (const char* name : {"USERNAME", "USER"}) {
    const char* v = std::getenv(name);
    if (v && text::is_valid_utf8(v)) return std::string(text::trim_unicode(v));
  }
  return {};
}

// "14:03:27 +03:00"
std::string stamp_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before the division: -210 minutes gives '-', 3 and 30, where a negative
  // remainder would spoil the format.
  if (offset < 0) offset = -offset;
  char out[48];
  std::snprintf(out, sizeof out, "%s %c%02d:%02d", clock, sign, static_cast<int>(offset / 60 % 100),
                static_cast<int>(offset % 60));
  return out;
}

std::string first_code_points(std::string_view s, std::size_t n, bool drop_controls) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size() && kept < n;) {
    const text::Utf8Step step = text::decode_utf8_at(s, i);
    i += step.len;
    // Dropped controls do not count towards n. Line breaks are among them, which keeps a log entry
    // on one line.
    if (drop_controls && (step.c < 32 || (step.c >= 127 && step.c <= 159))) continue;
    text::append_utf8(out, step.c);
    ++kept;
  }
  return out;
}

}  // namespace

std::string scrub_as(std::string_view text, std::string_view user) {
  std::string out;
  out.reserve(text.size());
  std::size_t token_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Step step = text::decode_utf8_at(text, i);
    // A malformed sequence never splits a token; it stays part of the token around it.
    if (step.ok && is_delimiter(step.c)) {
      if (i > token_start) out += clean_token(text.substr(token_start, i - token_start), user);
      out.append(text.substr(i, step.len));
      token_start = i + step.len;
    }
    i += step.len;
  }
  if (token_start < text.size()) out += clean_token(text.substr(token_start), user);
  return out;
}

std::string scrub(std::string_view text) {
  return scrub_as(text, user_name());
}

void log_line(std::string_view text) {
  const std::string user = user_name();
  // The stamp is taken under the lock too, so lines are stored in the order they were stamped.
  std::lock_guard lock(g_mu);
  g_lines.push_back(stamp_now() + " " + scrub_as(text, user));
  while (g_lines.size() > LOG_LINES) g_lines.pop_front();
}

std::vector<std::string> tail(std::size_t n) {
  // Returns copies, so the caller needs no lock afterwards; an n beyond the stored count gives
  // everything.
  std::lock_guard lock(g_mu);
  const std::size_t from = g_lines.size() > n ? g_lines.size() - n : 0;
  return {g_lines.begin() + static_cast<std::ptrdiff_t>(from), g_lines.end()};
}

std::nullptr_t log_audio_missing(std::string label) {
  log_line("звук: выбранного устройства вывода «" + first_code_points(label, 120, false) +
           "» нет — играет системное по умолчанию");
  return nullptr;
}

std::nullptr_t log_canvas_diag(std::string code, std::string detail) {
  // Characters outside the set are dropped, not replaced: "Ctx-Lost 2" becomes "tx-ost2". A code
  // with nothing left logs no line at all.
  std::string kept;
  for (char c : code) {
    if (kept.size() == 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
        c == '_')
      kept += c;
  }
  if (kept.empty()) return nullptr;
  log_line("холст: " + kept + " — " + first_code_points(detail, 160, true));
  return nullptr;
}

}  // namespace net
