/*
 * Turns errors and crashes into one pending JSON report on disk, with secrets, paths and the login
 * name masked, unless the stored consent switches reporting off. Ordinary errors and the terminate
 * handler go through write_report, which may lock and allocate. The fatal-signal handler does
 * neither: it joins texts that set_stage and install_panic_hook formatted beforehand in fixed
 * buffers. The two crash routes share g_fired, so one crash is reported once, and every route
 * creates the file exclusively, so the first report stays. Consent is loaded on first use or set
 * from outside, and its verdict is mirrored in an atomic for the handlers.
 */
#include "src/diag/telemetry.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "src/diag/actionlog.h"
#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/context.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/platform/paths.h"

namespace telemetry {
namespace {

using json = jsonx::json;
namespace fs = std::filesystem;

constexpr std::string_view kPathMark = "<путь>";
constexpr std::string_view kUserMark = "<пользователь>";
constexpr std::string_view kSecretMark = "<токен>";
// Stands in when terminate ran without a current exception, or with one whose type panic_message
// cannot turn into text.
constexpr std::string_view kNoMessage = "panic без сообщения";
// Both limits count characters, not bytes; cut_chars applies them.
constexpr std::size_t kTypeMax = 100;
constexpr std::size_t kMessageMax = 3000;

// Declared early because on_terminate calls it. With from_hook set it asks for consent without
// waiting on a lock.
void write_report(lib::App& app, std::string_view error_type, std::string_view message,
                  bool from_hook);

// ---- UTF-8 --------------------------------------------------------------------------------

std::size_t encoded_size(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Full lower-casing of one character, kept apart from its neighbours so positions map back.
void append_lower(std::u32string& out, char32_t c) {
  // ASCII needs no trip through a string: 'A' (65) plus 32 is 'a' (97).
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  std::string one;
  text::append_utf8(one, c);
  out += text::code_points(text::to_lower(one));
}

// ---- Scrubbing ----------------------------------------------------------------------------

bool ascii_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool space(char32_t c) {
  return text::is_unicode_space(c);
}
bool stop_a(char32_t c) {
  return space(c) || c == '"' || c == '\'' || c == ')';
}
// Ends a file path. A ')' does not end it, so "/home/a(1)/b" is masked whole.
bool stop_b(char32_t c) {
  return space(c) || c == '"' || c == '\'';
}

std::u32string page_prefix(std::string_view head, std::string_view tail) {
  std::string s(head);
  s.append(lib::APP_SCHEME).append(tail);
  return text::code_points(s);
}

// Walks the text once from left to right; at each position the first matching rule consumes a
// stretch and either copies it, masks it or trims it. The result is moved out at the end, so one
// object serves one pass1 call.
class Scrubber {
 public:
  explicit Scrubber(std::string_view input) : cs_(text::code_points(input)) {}

  std::string pass1() {
    static const std::u32string kOwnHttp = page_prefix("http://", ".localhost/");
    static const std::u32string kOwnHttps = page_prefix("https://", ".localhost/");
    static const std::u32string kOwnScheme = page_prefix("", "://localhost/");
    static const std::u32string kAssetHost = text::code_points(asset_host());
    static const std::u32string kAssetHostSlash = kAssetHost + U"/";
    const std::size_t n = cs_.size();
    // The order of the rules matters: the program's own addresses and the asset host come before
    // the general web rule, and interface_path comes before slash_path, which would also match
    // "/v1/files/x". Every branch consumes at least one character, so the loop ends.
    while (i_ < n) {
      if (starts(kOwnHttp) || starts(kOwnHttps) || starts(kOwnScheme)) {
        // Addresses of the program's own pages are kept whole, query included.
        copy_until(stop_a);
      } else if (starts(kAssetHostSlash) || starts(U"asset://localhost/")) {
        out_.append(kPathMark);
        skip_until(stop_a);
      } else if (starts(U"http://") || starts(U"https://")) {
        web_address(kAssetHost);
      } else if (interface_path()) {
        // Keeps the path and drops the query or fragment: "/v1/files?id=5 failed" becomes
        // "/v1/files failed".
        copy_until([](char32_t c) { return space(c) || c == '#' || c == '?'; });
        skip_until(space);
      } else if (drive_path() || unc_path() || slash_path()) {
        out_.append(kPathMark);
        skip_until(stop_b);
      } else {
        text::append_utf8(out_, cs_[i_++]);
      }
    }
    return std::move(out_);
  }

 private:
  // The host part of the asset scheme's http form ("asset.localhost").
  static std::string asset_host() {
    std::string_view h = lib::ASSET_HTTP_HOST;
    auto at = h.find("://");
    return std::string(at == std::string_view::npos ? h : h.substr(at + 3));
  }

  // The subtraction needs at <= cs_.size(). Callers pass i_ inside the text, or the position right
  // after a prefix that has just matched.
  bool starts(std::u32string_view p, std::size_t at) const {
    return cs_.size() - at >= p.size() && std::u32string_view(cs_).substr(at, p.size()) == p;
  }
  bool starts(std::u32string_view p) const { return starts(p, i_); }

  template <class Stop>
  void copy_until(Stop stop) {
    while (i_ < cs_.size() && !stop(cs_[i_])) text::append_utf8(out_, cs_[i_++]);
  }
  template <class Stop>
  void skip_until(Stop stop) {
    while (i_ < cs_.size() && !stop(cs_[i_])) ++i_;
  }

  void web_address(const std::u32string& asset_host) {
    const std::size_t n = cs_.size();
    const std::size_t host = i_ + (starts(U"https://") ? 8 : 7);
    const std::size_t look = std::min<std::size_t>(16, n - host);
    if (look >= asset_host.size() && starts(asset_host, host)) {
      out_.append(kPathMark);
      skip_until(stop_a);
      return;
    }
    while (i_ < host) text::append_utf8(out_, cs_[i_++]);
    // Credentials before the host ("user:password@") never leave the machine.
    std::size_t end = host;
    // The search for '@' stops at the end of the host part, so an '@' later in the path or query
    // is not taken for credentials.
    while (end < n && !stop_a(cs_[end]) && cs_[end] != '/' && cs_[end] != '?' && cs_[end] != '#')
      ++end;
    // Searching backwards finds the last '@', so "a@b@host" leaves only "host". Without one, i_
    // stays at the host.
    for (std::size_t k = end; k > host; --k)
      if (cs_[k - 1] == '@') {
        i_ = k;
        break;
      }
    bool dropped = false;
    while (i_ < n && !stop_a(cs_[i_])) {
      // The dropped part is still consumed up to the end of the address; otherwise pass1 would go
      // on from the '?' and copy it out.
      if (cs_[i_] == '?' || cs_[i_] == '#') dropped = true;
      if (!dropped) text::append_utf8(out_, cs_[i_]);
      ++i_;
    }
  }

  // "/v1/…" at the start or after white space: an address path of the maker's interface.
  bool interface_path() const {
    if (cs_[i_] != '/' || (i_ > 0 && !space(cs_[i_ - 1]))) return false;
    std::size_t k = i_ + 1;
    if (k >= cs_.size() || cs_[k] != 'v') return false;
    std::size_t digits = ++k;
    while (k < cs_.size() && ascii_digit(cs_[k])) ++k;
    // At least one digit and a closing slash are required: "/v1/" passes, "/v/" and a bare "/v1"
    // do not.
    return k > digits && k < cs_.size() && cs_[k] == '/';
  }
  bool drive_path() const {
    if (!ascii_letter(cs_[i_])) return false;
    // The drive letter must stand alone, so the 'e' of "file:/x" does not start a path.
    if (i_ > 0 && (ascii_letter(cs_[i_ - 1]) || ascii_digit(cs_[i_ - 1]))) return false;
    return i_ + 2 < cs_.size() && cs_[i_ + 1] == ':' && (cs_[i_ + 2] == '\\' || cs_[i_ + 2] == '/');
  }
  bool unc_path() const {
    return cs_[i_] == '\\' && i_ + 2 < cs_.size() && cs_[i_ + 1] == '\\' && !space(cs_[i_ + 2]);
  }
  // A second slash is required before the next white space: "/home/ann" is a path, while "/home"
  // and the slash in "and/or" are left as they are.
  bool slash_path() const {
    if (cs_[i_] != '/' || i_ + 1 >= cs_.size() || !ascii_letter(cs_[i_ + 1])) return false;
    for (std::size_t k = i_ + 2; k < cs_.size() && !space(cs_[k]); ++k)
      if (cs_[k] == '/') return true;
    return false;
  }

  // Held as code points, so the rules compare whole characters; i_ is the next one not yet
  // consumed, and out_ collects UTF-8.
  std::u32string cs_;
  std::size_t i_ = 0;
  std::string out_;
};

// A value that is not valid UTF-8 is treated as if the variable were unset.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> login_name() {
  if (auto n = env_utf8("USERNAME")) return n;
  return env_utf8("USER");
}

// Replaces from left to right and never searches the inserted text again. The searched text must
// not be empty, because an empty match would not move the position forward.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, from)) {
    out.append(s, from, at - from).append(with);
    from = at + what.size();
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// mu guards list; mask_secrets copies the list under it and searches without holding it.
struct Secrets {
  std::mutex mu;
  std::vector<std::string> list;
};
Secrets& secrets() {
  static Secrets s;
  return s;
}

// Changes ASCII letters only, one byte for one byte, so offsets in the compared text stay valid.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every occurrence of a secret, in any ASCII case, becomes the mark; before the other rules, so
// neither a path rule nor the login name can cut a secret into pieces that survive.
std::string mask_secrets(std::string_view in) {
  std::vector<std::string> list;
  {
    auto& s = secrets();
    std::lock_guard lock(s.mu);
    list = s.list;
  }
  std::string out(in);
  for (const std::string& secret : list) {
    std::string result;
    std::size_t from = 0;
    // The bound keeps out[i + k] inside the text. Entries are never empty, since add_secret
    // refuses them; an empty one would match without moving i.
    for (std::size_t i = 0; i + secret.size() <= out.size();) {
      bool match = true;
      for (std::size_t k = 0; k < secret.size() && match; ++k)
        match = ascii_lower(out[i + k]) == ascii_lower(secret[k]);
      if (!match) {
        ++i;
        continue;
      }
      result.append(out, from, i - from).append(kSecretMark);
      i += secret.size();
      from = i;
    }
    result.append(out, from, std::string::npos);
    out = std::move(result);
  }
  return out;
}

void mask_login_name(std::string& out) {
  auto name = login_name();
  if (!name) return;
  std::string_view trimmed = text::trim_unicode(*name);
  std::u32string name_chars = text::code_points(trimmed);
  // A name of one or two characters is left alone, since it would match inside ordinary words.
  if (name_chars.size() < 3) return;
  std::u32string lowered_name;
  for (char32_t c : name_chars) append_lower(lowered_name, c);
  std::string needle;
  for (char32_t c : lowered_name) text::append_utf8(needle, c);

  // Case-insensitive only where every lower-cased character keeps its byte length, so that the
  // byte offsets of a match in the lower-cased text are offsets in the text itself.
  std::u32string chars = text::code_points(out);
  // Each character is lowered by itself, so the growth of this string can be compared with the
  // size of the original character.
  std::string lowered;
  bool aligned = true;
  std::u32string one;
  for (char32_t c : chars) {
    one.clear();
    append_lower(one, c);
    std::size_t before = lowered.size();
    for (char32_t l : one) text::append_utf8(lowered, l);
    // In Unicode the Kelvin sign takes three bytes and its lower case, k, takes one. A single such
    // character shifts all later offsets, so the whole text then falls back to the exact-case
    // search.
    if (lowered.size() - before != encoded_size(c)) aligned = false;
  }
  // The total size is compared too, in case decoding and encoding again did not give back the same
  // number of bytes.
  if (!aligned || lowered.size() != out.size()) {
    replace_all(out, trimmed, kUserMark);
    return;
  }
  std::string result;
  std::size_t from = 0;
  for (auto at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, from)) {
    // The match was found in the lowered copy, but the text around it is taken from the original,
    // so its case is kept.
    result.append(out, from, at - from).append(kUserMark);
    from = at + needle.size();
  }
  result.append(out, from, std::string::npos);
  out = std::move(result);
}

// ---- Consent ------------------------------------------------------------------------------

std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view v) {
  // Splits at '.' and '-' into numbers: "1.2-3" gives 1, 2, 3. One leading '+' per piece is
  // accepted; an empty piece, as in "1..2", or any other character gives none.
  v = text::trim_unicode(v);
  if (v.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = v.find_first_of(".-", start);
    std::string_view piece = v.substr(start, end == std::string_view::npos ? v.npos : end - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so n * 10 + d cannot wrap; a number beyond 64 bits makes the
      // whole version unreadable.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    out.push_back(n);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Compares by number, so "1.10" is newer than "1.9", and with an equal beginning the longer one
// wins: "1.2.0" is newer than "1.2". An empty a is never newer.
bool is_newer(std::string_view a, std::string_view b) {
  a = text::trim_unicode(a);
  b = text::trim_unicode(b);
  if (a.empty() || a == b) return false;
  auto x = version_numbers(a), y = version_numbers(b);
  // Two different versions of which one cannot be read count as newer, so collecting_under then
  // refuses the older acceptance.
  if (!x || !y) return true;
  for (std::size_t k = 0; k < x->size() && k < y->size(); ++k)
    if ((*x)[k] != (*y)[k]) return (*x)[k] > (*y)[k];
  return x->size() > y->size();
}

// An empty object passes.
bool all_strings(const json& obj) {
  if (!obj.is_object()) return false;
  for (const auto& [k, v] : obj.items())
    if (!v.is_string()) return false;
  return true;
}

// A required key must be present and hold a string. An optional key may be absent, but null or
// another type under it fails the record.
bool has_texts(const json& rec, std::initializer_list<const char*> required,
               std::initializer_list<const char*> optional) {
  if (!rec.is_object()) return false;
  for (const char* k : required) {
    auto it = rec.find(k);
    if (it == rec.end() || !it->is_string()) return false;
  }
  for (const char* k : optional) {
    auto it = rec.find(k);
    if (it != rec.end() && !it->is_string()) return false;
  }
  return true;
}

// The whole legal state must be usable for any of it to count.
bool usable_legal_file(const json& f) {
  // Each key may be absent, so an empty object is usable; a key that is present must have the
  // right shape.
  if (!f.is_object()) return false;
  if (auto it = f.find("accepted"); it != f.end()) {
    if (!it->is_object()) return false;
    for (const auto& [doc, a] : it->items())
      if (!has_texts(a, {"version", "ui_text_sha256", "lang", "at"}, {})) return false;
  }
  for (const char* key : {"models", "urls", "asked"})
    if (auto it = f.find(key); it != f.end() && !all_strings(*it)) return false;
  if (auto it = f.find("queue"); it != f.end()) {
    if (!it->is_array()) return false;
    for (const auto& p : *it)
      if (!has_texts(p, {"action", "doc", "version", "at"},
                     {"ui_text_sha256", "lang", "app_version", "email"}))
        return false;
  }
  // A document's version may be null; read_consent then treats the current version as unknown.
  if (auto it = f.find("versions"); it != f.end()) {
    if (!it->is_object()) return false;
    for (const auto& [doc, v] : it->items())
      if (!v.is_string() && !v.is_null()) return false;
  }
  if (auto it = f.find("versions_at"); it != f.end() && !it->is_string()) return false;
  if (auto it = f.find("crash_anon"); it != f.end() && !it->is_boolean() && !it->is_null())
    return false;
  return true;
}

// consent means something only once loaded is true; mu guards both.
struct ConsentState {
  std::mutex mu;
  bool loaded = false;
  Consent consent;
};

// Allocated once and never destroyed, so a thread or the terminate handler still finds a working
// mutex while the process exits.
ConsentState& consent_state() {
  static auto* s = new ConsentState;
  return *s;
}

Consent read_consent_file(const fs::path& path) {
  // A folder or the like at the name is set aside, so the terms can be saved there later.
  (void)storage::set_aside_if_not_file(path, std::time(nullptr));
  auto text = storage::read_bytes(path, storage::Links::Follow, storage::SMALL_READ_CAP);
  // An unreadable file gives the default Consent: nothing accepted, so no collecting, while
  // crash_anon is unset and reports stay on.
  if (!text) return {};
  return read_consent(*text);
}

// What the fatal-signal handlers can read without a lock.
std::atomic<bool> g_reporting_now{true};

// ---- Stage --------------------------------------------------------------------------------

struct StageState {
  // Guards phrases and the filling of g_signal_texts; current is read without it.
  std::mutex mu;
  // A deque also leaves its elements in place when it grows at the end, and current points at one
  // of them.
  std::deque<std::string> phrases;  // every value ever set, so readers never see one freed
  std::atomic<const std::string*> current{nullptr};
  // current is set from the start, so stage() never meets a null pointer.
  StageState() { current.store(&phrases.emplace_back("при запуске")); }
};

StageState& stage_state() {
  static auto* s = new StageState;
  return *s;
}

// ---- Panic hook ---------------------------------------------------------------------------

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
// In the same order as kSignals: one slot index selects the signal, its name and its prepared
// message.
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE"};
constexpr std::size_t kSignalCount = std::size(kSignals);

// Everything the signal path writes, made beforehand: two copies, so that a stage change
// fills one while a handler may be reading the other.
struct SignalTexts {
  char message[kSignalCount][512];  // JSON-escaped, scrubbed "[stage] сигнал SIGxxx"
  // Zero means the text did not fit, and no report is written for that signal.
  std::size_t message_len[kSignalCount];
};
SignalTexts g_signal_texts[2];
// Index of the copy to read; -1 until the first texts are ready.
std::atomic<int> g_signal_texts_at{-1};

// Ends inside the open message string; write_signal_report adds the message, the location and the
// closing quote.
char g_head[128];  // {"app_version":"…","error_type":"panic","error_message":"
std::size_t g_head_len = 0;
char g_exe_name[128];  // JSON-escaped, scrubbed file name of the executable
std::size_t g_exe_name_len = 0;
char g_crash_file[4096];  // empty: no report from the signal path
// The load address of the program and the range of its executable segments, g_exe_hi excluded.
// While the range is 0 to 0, no address counts as inside.
std::uintptr_t g_exe_bias = 0, g_exe_lo = 0, g_exe_hi = 0;

// Null until install_panic_hook has run, which set_stage takes as the sign that no signal texts
// are needed yet.
lib::App* g_app = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
// Set by the first handler to run, so the abort() after a terminate is not reported again.
std::atomic<bool> g_fired{false};

// The JSON string body of a text (without the quotes).
std::string json_inner(std::string_view s) {
  std::string q = jsonx::dump(json(std::string(s)));
  return q.substr(1, q.size() - 2);
}

// Refuses a text that is too long instead of cutting it, since a cut could split a JSON escape. On
// refusal dst and len stay as they were; one byte is kept for the terminator.
bool copy_to(char* dst, std::size_t cap, std::size_t& len, std::string_view s) {
  if (s.size() >= cap) return false;
  std::memcpy(dst, s.data(), s.size());
  dst[s.size()] = '\0';
  len = s.size();
  return true;
}

// Fills the spare copy of the signal texts for this stage and publishes it; under the stage lock.
void prepare_signal_texts(const std::string& stage_text) {
  // Picks the copy not in use: with 0 published it fills 1, with 1 or -1 it fills 0.
  int spare = g_signal_texts_at.load(std::memory_order_acquire) == 0 ? 1 : 0;
  SignalTexts& t = g_signal_texts[spare];
  for (std::size_t k = 0; k < kSignalCount; ++k) {
    std::string msg = json_inner(scrub("[" + stage_text + "] сигнал " + kSignalNames[k]));
    if (!copy_to(t.message[k], sizeof t.message[k], t.message_len[k], msg)) t.message_len[k] = 0;
  }
  // Published last with release order, so a handler that loads the index with acquire sees the
  // finished texts.
  g_signal_texts_at.store(spare, std::memory_order_release);
}

int find_main_program(dl_phdr_info* info, std::size_t, void*) {
  // The first object listed is the program itself.
  g_exe_bias = info->dlpi_addr;
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int k = 0; k < info->dlpi_phnum; ++k) {
    const auto& ph = info->dlpi_phdr[k];
    // Only segments with executable code count, since the range serves to judge code addresses.
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
    hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (lo < hi) g_exe_lo = lo, g_exe_hi = hi;
  // A non-zero value stops dl_iterate_phdr; going on would overwrite the range with that of a
  // shared library.
  return 1;
}

std::string exe_file_name() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::string name = ec ? std::string("program") : exe.filename().string();
  return name.empty() ? std::string("program") : name;
}

// Async-signal-safe text building.
struct Buf {
  char* p;
  std::size_t cap, len = 0;
  // Text beyond cap is dropped silently, so put never writes outside the buffer.
  void put(const char* s, std::size_t n) {
    for (std::size_t k = 0; k < n && len < cap; ++k) p[len++] = s[k];
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  // Digits come out lowest first and are written back in reverse: 255 gives "ff". The do loop
  // makes zero print as "0".
  void hex(std::uintptr_t v) {
    char d[2 * sizeof v];
    std::size_t n = 0;
    do {
      d[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n) put(&d[--n], 1);
  }
  // A negative value is written as 0; 24 digits are more than a 64-bit number needs.
  void dec(std::int64_t v) {
    if (v < 0) v = 0;
    char d[24];
    std::size_t n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put(&d[--n], 1);
  }
};

// "(exe+0xOFFSET)" for an address in the program, which addr2line turns into a file and a line;
// "(0xADDRESS)" elsewhere.
void put_location(Buf& b, std::uintptr_t pc) {
  b.put("(");
  if (pc >= g_exe_lo && pc < g_exe_hi) {
    b.put(g_exe_name, g_exe_name_len);
    b.put("+0x");
    // Subtracting the load address makes the offset the same in every run: loaded at
    // 0x555500000000, address 0x555500001234 prints as +0x1234.
    b.hex(pc - g_exe_bias);
  } else {
    b.put("0x");
    b.hex(pc);
  }
  b.put(")");
}

// Gives 0 without a context or on a processor not covered here.
std::uintptr_t signal_pc(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Runs inside a signal handler, so it takes no lock and allocates nothing; clock_gettime, open,
// write and close are on the POSIX list of async-signal-safe functions.
void write_signal_report(std::size_t slot, std::uintptr_t pc) {
  int at = g_signal_texts_at.load(std::memory_order_acquire);
  // Nothing is written before the first texts are ready or without a usable report path.
  if (at < 0 || g_crash_file[0] == '\0') return;
  const SignalTexts& t = g_signal_texts[at];
  if (t.message_len[slot] == 0) return;
  // Static to spare the signal stack. g_fired lets a single handler through, so two never fill it
  // at once. The pieces are bounded by their own buffers and fit well within 2048 bytes.
  static char text[2048];
  Buf b{text, sizeof text};
  b.put(g_head, g_head_len);
  b.put(t.message[slot], t.message_len[slot]);
  b.put(" ");
  put_location(b, pc);
  b.put("\",\"at\":");
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  b.dec(now.tv_sec);
  b.put("}");
  // O_EXCL makes the open fail when a report is already pending, which keeps the earlier one.
  int fd = ::open(g_crash_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < b.len) {
    ssize_t n = ::write(fd, text + done, b.len - done);
    // An interrupted write is repeated, and a short one continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t*, void* context) {
  // The calls below may change errno, which belongs to the interrupted code.
  const int saved_errno = errno;
  std::size_t slot = 0;
  while (slot < kSignalCount && kSignals[slot] != sig) ++slot;
  // The exchange claims g_fired for the first crash even when reporting is off; a later signal, or
  // one in another thread, goes straight to the default action.
  if (slot < kSignalCount && !g_fired.exchange(true) && g_reporting_now.load())
    write_signal_report(slot, signal_pc(context));
  // The default action: the signal comes again as soon as this handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its own handler runs, so raise leaves it pending. It is delivered
  // on return, and the process ends with the real signal as its cause.
  raise(sig);
  errno = saved_errno;
}

// The first frame in the program below the handler and the runtime's frames: the place that
// threw, or the noexcept function an exception left.
std::string throw_location() {
  void* frames[64];
  int n = backtrace(frames, 64);
  auto inside = [](void* f) {
    auto a = reinterpret_cast<std::uintptr_t>(f);
    return a >= g_exe_lo && a < g_exe_hi;
  };
  // The first loop passes this function and the terminate handler, the second the runtime's
  // frames. With frames handler, handler, runtime, runtime, f, k stops at 4, which is f.
  int k = 0;
  while (k < n && inside(frames[k])) ++k;
  while (k < n && !inside(frames[k])) ++k;
  char out[256];
  Buf b{out, sizeof out};
  if (k < n) {
    // A return address: one byte back lands on the call itself.
    put_location(b, reinterpret_cast<std::uintptr_t>(frames[k]) - 1);
  } else {
    b.put("место неизвестно)");
    return "(" + std::string(out, b.len);
  }
  return std::string(out, b.len);
}

// Must run while the exception is still current. Rethrowing it is how its type is found; a type
// not listed, or a null char pointer, leaves the default text.
std::string panic_message() {
  std::string message(kNoMessage);
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      if (s) message = s;
    } catch (...) {
    }
  }
  return message;
}

[[noreturn]] void on_terminate() {
  // Claimed before writing, so the SIGABRT from the abort below finds g_fired set and adds no
  // second report.
  if (!g_fired.exchange(true) && g_app) {
    try {
      write_report(*g_app, "panic", panic_message() + " " + throw_location(), true);
    } catch (...) {
    }
  }
  // The previous handler normally ends the process; abort covers the case where there is none or
  // it returns.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Gives the handler its own stack, since after a stack overflow the ordinary one has no room left.
// sigaltstack covers only the calling thread. The memory stays mapped as long as the stack is in
// use; on failure, handlers run on the ordinary stack.
void install_signal_stack() {
  const std::size_t size = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(SIGSTKSZ));
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = mem;
  st.ss_size = size;
  if (sigaltstack(&st, nullptr) != 0) munmap(mem, size);
}

}  // namespace

// ---- Consent ------------------------------------------------------------------------------

Consent read_consent(std::string_view legal_json) {
  // Text that does not parse, or breaks a rule of usable_legal_file, yields the default Consent
  // and not a partial one.
  auto parsed = jsonx::parse_strict(legal_json);
  if (!parsed || !usable_legal_file(*parsed)) return {};
  Consent c;
  // The lookup of "version" needs no check of its own: usable_legal_file has required it to be a
  // string in every accepted record.
  if (auto a = parsed->find("accepted"); a != parsed->end())
    if (auto e = a->find("consent_telemetry"); e != a->end())
      c.accepted = (*e)["version"].get<std::string>();
  if (auto v = parsed->find("versions"); v != parsed->end())
    if (auto e = v->find("consent_telemetry"); e != v->end() && e->is_string())
      c.current = e->get<std::string>();
  if (auto f = parsed->find("crash_anon"); f != parsed->end() && f->is_boolean())
    c.crash_anon = f->get<bool>();
  return c;
}

// An acceptance counts until a newer version of the terms is known: accepted "1.0" with current
// "1.1" gives false, and with no known current version true.
bool collecting_under(const Consent& c) {
  if (!c.accepted) return false;
  return !(c.current && is_newer(*c.current, *c.accepted));
}

// Reports are off only when crash_anon is explicitly false and collecting is not allowed either;
// an unset crash_anon counts as on.
bool reporting_under(const Consent& c) {
  return collecting_under(c) || c.crash_anon.value_or(true);
}

// Marks the state as loaded, so with_consent will not read the file over it, and refreshes the
// verdict the signal handler reads.
void set_consent(Consent consent) {
  auto& s = consent_state();
  std::lock_guard lock(s.mu);
  s.consent = std::move(consent);
  s.loaded = true;
  g_reporting_now.store(reporting_under(s.consent));
}

void load_consent(const fs::path& legal_json) {
  set_consent(read_consent_file(legal_json));
}

namespace {
// Runs fn with the consent lock held, so fn must not call back into these functions: the mutex is
// not recursive.
template <class Fn>
bool with_consent(Fn fn) {
  auto& s = consent_state();
  std::lock_guard lock(s.mu);
  if (!s.loaded) {
    fs::path dir = platform::app_data_dir();
    // Without a data folder the default Consent is kept and still counts as loaded, so the file is
    // not tried again on later calls.
    s.consent = dir.empty() ? Consent{} : read_consent_file(dir / "legal.json");
    s.loaded = true;
  }
  return fn(s.consent);
}
}  // namespace

// The crash hook's form: a lock held elsewhere (or by the failing thread itself) counts as
// poisoned, which reads as reporting on.
bool reporting_from_hook() {
  auto& s = consent_state();
  std::unique_lock lock(s.mu, std::try_to_lock);
  // Falls back to the last published verdict, which is true until something stores another.
  if (!lock.owns_lock() || !s.loaded) return g_reporting_now.load();
  return reporting_under(s.consent);
}

bool collecting() {
  return with_consent(collecting_under);
}

void with_consent_lock_for_test(const std::function<void()>& fn) {
  auto& s = consent_state();
  std::lock_guard lock(s.mu);
  fn();
}

// Also publishes the verdict for the signal handler; install_panic_hook calls it for that effect
// alone.
bool reporting() {
  bool on = with_consent(reporting_under);
  g_reporting_now.store(on);
  return on;
}

// ---- Paths and time -----------------------------------------------------------------------

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 gives 0, so the time in a report is never negative.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Creates the folder when it is missing, and gives none when that fails or the name is not a
// folder.
std::optional<fs::path> data_dir(lib::App&) {
  fs::path dir = platform::app_data_dir();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> crash_path(lib::App& app) {
  auto dir = data_dir(app);
  if (!dir) return std::nullopt;
  return *dir / "crash_report.json";
}

// ---- Texts --------------------------------------------------------------------------------

void add_secret(std::string secret) {
  // An empty entry would keep mask_secrets looping on one spot.
  if (secret.empty()) return;
  auto& s = secrets();
  std::lock_guard lock(s.mu);
  s.list.push_back(std::move(secret));
}

std::string scrub(std::string_view input) {
  // The login name is masked last, in what the path rules left: plain words and addresses that
  // were kept.
  std::string out = Scrubber(mask_secrets(input)).pass1();
  mask_login_name(out);
  return out;
}

// Moves by whole characters, so a cut never splits one: "привет" cut to 3 gives "при", which is 6
// bytes.
std::string cut_chars(std::string_view s, std::size_t max) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < max) {
    i += text::decode_utf8_at(s, i).len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Keeps ASCII letters in lower case, digits and underscores, at most 32 of them: "Type Error!"
// becomes "typeerror". When nothing is left the answer is "unknown".
std::string short_type(std::string_view error_type) {
  std::string out;
  for (char c : error_type) {
    if (out.size() == 32) break;
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c + 32));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
      out.push_back(c);
  }
  return out.empty() ? std::string("unknown") : out;
}

// ---- Stage --------------------------------------------------------------------------------

void set_stage(std::string_view text) {
  auto& s = stage_state();
  std::lock_guard lock(s.mu);
  const std::string* found = nullptr;
  // A phrase seen before is reused, so the list grows with the number of distinct stages and not
  // with the number of calls.
  for (const auto& p : s.phrases)
    if (p == text) found = &p;
  if (!found) found = &s.phrases.emplace_back(text);
  s.current.store(found, std::memory_order_release);
  // Still under the lock, which keeps two stage changes from filling the same spare copy. Before
  // the hook is installed only the phrase is recorded.
  if (g_app) prepare_signal_texts(*found);
}

std::string stage() {
  // Needs no lock: phrases are never changed or removed, so the pointer stays valid while the text
  // is copied.
  return *stage_state().current.load(std::memory_order_acquire);
}

// ---- Panic hook ---------------------------------------------------------------------------

void install_panic_hook(lib::App& app) {
  static std::once_flag once;
  // Everything the handlers read is prepared first, and the handlers are installed last. A later
  // call does nothing, even with another app. The address of app is kept, so it must live as long
  // as a crash can be reported.
  std::call_once(once, [&app] {
    dl_iterate_phdr(find_main_program, nullptr);
    std::string exe = json_inner(scrub(exe_file_name()));
    if (!copy_to(g_exe_name, sizeof g_exe_name, g_exe_name_len, exe))
      copy_to(g_exe_name, sizeof g_exe_name, g_exe_name_len, "program");
    std::string head = R"({"app_version":)" + jsonx::dump(json(std::string(lib::APP_VERSION))) +
                       R"(,"error_type":"panic","error_message":")";
    copy_to(g_head, sizeof g_head, g_head_len, head);
    if (auto path = crash_path(app)) {
      std::size_t len = 0;
      // A path that does not fit leaves the name empty, which turns off reports from the signal
      // path only.
      if (!copy_to(g_crash_file, sizeof g_crash_file, len, path->string())) g_crash_file[0] = '\0';
    }
    reporting();
    {
      // Setting g_app and preparing the texts under one lock means a set_stage at the same moment
      // either comes first, and its phrase is used here, or comes later and prepares its own.
      auto& s = stage_state();
      std::lock_guard lock(s.mu);
      g_app = &app;
      prepare_signal_texts(*s.current.load());
    }
    // Comes before sigaction, so the alternate stack is in place when the first handler can run.
    install_signal_stack();
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

namespace {

enum class Created { Written, Existed, Failed };

// The whole record lands under the name or nothing does: written and flushed under a temporary
// name, then linked to the name, which fails when a report is already there (the first stays).
Created create_new(const fs::path& path, std::string_view bytes) {
  // Stays Failed when the callback is never reached, for instance because the temporary file could
  // not be written. The return value of atomic_write cannot tell, as the callback reports an error
  // even after success.
  Created result = Created::Failed;
  (void)storage::atomic_write(
      path, bytes,
      [&](const fs::path& tmp) -> std::expected<void, std::string> {
        if (::link(tmp.c_str(), path.c_str()) == 0)
          result = Created::Written;
        else if (errno == EEXIST)
          result = Created::Existed;
        // Never renamed over the name: the link placed it, or a report is pending.
        return std::unexpected(std::string("placed"));
      },
      storage::Rights::Private, storage::Flush::Data);
  return result;
}

void write_report(lib::App& app, std::string_view error_type, std::string_view message,
                  bool from_hook) {
  if (!(from_hook ? reporting_from_hook() : reporting())) return;
  auto path = crash_path(app);
  if (!path) return;
  std::error_code ec;
  // An early way out that saves building the record; symlink_status also counts a dangling link as
  // present. create_new makes the binding decision.
  if (fs::exists(fs::symlink_status(*path, ec))) return;
  std::string text = "[" + stage() + "] ";
  text.append(message);
  json record = json::object();
  record["app_version"] = std::string(lib::APP_VERSION);
  record["error_type"] = cut_chars(error_type, kTypeMax);
  // Scrubbed before it is cut: a cut made first could leave half a secret at the end, which
  // mask_secrets would no longer recognise.
  record["error_message"] = cut_chars(scrub(text), kMessageMax);
  record["at"] = now_secs();
  // Created exclusively: of two reports made at once, the first stays whole.
  if (create_new(*path, jsonx::dump(record)) == Created::Existed) return;
  // Reached after a successful write and also after a failed one, so the action log shows the
  // error even without a report file. It carries the shortened type and not the message.
  std::string detail = "type=" + short_type(error_type);
  if (from_hook)
    actionlog::try_note("app", "error", "error.crash", std::move(detail), false);
  else
    actionlog::note("app", "error", "error.crash", std::move(detail), false);
}

}  // namespace

std::nullptr_t telemetry_crash(lib::App& app, std::string error_type, std::string message) {
  write_crash_report(app, error_type, message);
  return nullptr;
}

}  // namespace telemetry

// The entry for ordinary errors: it passes from_hook as false, so it may wait for the consent
// lock, and it leaves g_fired alone, so a later crash is still handled.
void write_crash_report(lib::App& app, std::string_view error_type, std::string_view message) {
  try {
    telemetry::write_report(app, error_type, message, false);
  } catch (...) {
    // A report is never worth a failure of its own.
  }
}
