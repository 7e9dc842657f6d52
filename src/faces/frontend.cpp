/*
 * Turns a request URL into a complete answer from files held in the program as brotli streams.
 * serve() reduces the URL to a path, tries up to four table keys through FrontendFiles::get(), and
 * then settles headers and content type. For an HTML page with a configured policy it also swaps
 * the nonce placeholders in its own copy of the page and adds the same nonces, with the build's
 * hashes, to the policy. Decoded files sit in a cache shared between threads under a mutex; the
 * tables around it are filled in the constructor and only read afterwards.
 */
#include "src/faces/frontend.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "src/core/context.h"
#include "src/core/text.h"

namespace shell {
namespace {

constexpr std::size_t kStep = 4096;

// Decodes one whole stream. Gives nothing when the decoder cannot be created or the data is
// corrupt, cut short or followed by more bytes; empty input counts as cut short.
std::optional<std::string> brotli_decode(std::span<const unsigned char> in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(in.size());
  std::size_t read = 0, written = 0;
  for (;;) {
    // The input window is clipped to what is left: if the decoder takes each window whole, 10000
    // bytes go in as 4096, 4096 and 1808.
    std::size_t avail_in = std::min(kStep, in.size() - read);
    const std::uint8_t* next_in = in.data() + read;
    // Growing may move the buffer, so next_out is worked out again after it on every pass.
    out.resize(written + kStep);
    std::size_t avail_out = kStep;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // The decoder moves next_in and lowers avail_out; input it left unread is offered again on the
    // next pass.
    read = static_cast<std::size_t>(next_in - in.data());
    written += kStep - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the blob is not what the build wrote.
        if (read != in.size()) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (read == in.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

// Decoded escapes such as %FF need not be UTF-8, so the bytes are made valid before they serve as
// a key or appear in an error text.
std::string percent_decode(std::string_view s) { return text::to_valid_utf8(text::percent_decode(s)); }

// Folds case byte by byte; the casts matter because std::tolower is undefined for negative values.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ends_with_ci(a, b);
}

// The size test must come first: substr throws when `at` lies past the end, and sniff() asks at
// offsets 4 and 8 of files that may be shorter.
bool starts_with(std::string_view s, std::size_t at, std::string_view sig) {
  return s.size() >= at + sig.size() && s.substr(at, sig.size()) == sig;
}

// The type that the first bytes give away; "text/plain" when they give nothing away.
std::string_view sniff(std::string_view c) {
  using namespace std::string_view_literals;
  struct Signature {
    std::size_t at;
    std::string_view bytes;
    std::string_view type;
  };
  // The sv literals keep embedded zero bytes; as a plain C string "\0asm" would be empty and match
  // every file. The first match wins.
  static constexpr Signature kSignatures[] = {
      {0, "wOF2"sv, "application/font-woff"},
      {0, "wOFF"sv, "application/font-woff"},
      {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
      {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
      {0, "GIF87a"sv, "image/gif"},
      {0, "GIF89a"sv, "image/gif"},
      {0, "%PDF-"sv, "application/pdf"},
      {0, "\0asm"sv, "application/wasm"},
      {0, "OTTO"sv, "application/font-sfnt"},
      {0, "\0\1\0\0\0"sv, "application/font-sfnt"},
      {0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
      {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
      {4, "ftyp"sv, "video/mp4"},
      {0, "OggS"sv, "audio/ogg"},
      {0, "fLaC"sv, "audio/x-flac"},
      {0, "PK\3\4"sv, "application/zip"},
      {0, "\x1F\x8B"sv, "application/gzip"},
  };
  for (const auto& s : kSignatures)
    if (starts_with(c, s.at, s.bytes)) return s.type;
  // RIFF is a shared container whose kind stands at byte 8, so these two need a pair of tests and
  // stay out of the table.
  if (starts_with(c, 0, "RIFF") && starts_with(c, 8, "WEBP")) return "image/webp";
  if (starts_with(c, 0, "RIFF") && starts_with(c, 8, "WAVE")) return "audio/wav";
  return "text/plain";
}

// Tries the .svg suffix, then the first bytes, then the extension, then falls back to HTML.
// Content beats the name: PNG bytes under "x.js" are served as image/png.
std::string content_type_for(std::string_view path, std::string_view content) {
  if (ends_with_ci(path, ".svg")) return "image/svg+xml";
  if (std::string_view t = sniff(content); t != "text/plain") return std::string(t);
  // A dot before the last slash belongs to a folder, so "/v1.2/readme" has no extension and is
  // taken for HTML.
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "text/html";
  std::string_view ext = path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"html", "text/html"},
      {"htm", "text/html"},         {"json", "application/json"},
      {"map", "application/json"},  {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"txt", "text/plain"},        {"csv", "text/csv"},
      {"xml", "application/xml"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kByExtension)
    if (equal_ci(ext, e)) return std::string(type);
  return "text/html";
}

using Directive = lib::CspDirective;

// Appends without clearing, so one list can collect words from several strings; runs of whitespace
// give no empty words.
void split_words(std::string_view s, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
}

// Reads both forms of the setting. The text "img-src 'self' data:; font-src 'self'" gives two
// directives, the first with two sources; the map form gives them in key order.
std::vector<Directive> parse_policy(const lib::Csp& csp) {
  std::vector<Directive> out;
  if (const auto* text = std::get_if<std::string>(&csp)) {
    std::string_view rest = *text;
    for (;;) {
      std::size_t semi = rest.find(';');
      std::vector<std::string> words;
      split_words(rest.substr(0, semi), words);
      if (!words.empty()) {
        Directive d{words.front(), {}};
        d.second.assign(words.begin() + 1, words.end());
        out.push_back(std::move(d));
      }
      // With no semicolon left, substr took the whole rest above, so the last directive is already
      // stored.
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    return out;
  }
  for (const auto& [name, sources] : std::get<std::map<std::string, lib::CspSources>>(csp)) {
    Directive d{name, {}};
    if (const auto* one = std::get_if<std::string>(&sources)) {
      split_words(*one, d.second);
    } else {
      for (const auto& s : std::get<std::vector<std::string>>(sources)) split_words(s, d.second);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Leaves the policy alone when there is nothing to add, so a policy without this directive keeps
// falling back to default-src.
void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& nonces, const std::vector<CspHash>& hashes,
                 CspHashKind kind) {
  std::vector<std::string> added;
  for (const auto& n : nonces) added.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes)
    if (h.kind == kind) added.push_back(h.value);
  if (added.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return d.first == name; });
  if (it == directives.end()) {
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    // emplace_back may have moved the elements, so the old iterator cannot be used.
    it = directives.end() - 1;
  }
  auto& sources = it->second;
  // A newly made directive replaces default-src for its kind, and without 'self' the page's own
  // files would be blocked.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
    sources.emplace_back("'self'");
  sources.insert(sources.end(), added.begin(), added.end());
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop runs until all eight are filled.
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return v;
}

// Every placeholder gets a number of its own; the numbers are returned in page order.
std::vector<std::string> fill_nonces(std::string& page, std::string_view token) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = page.find(token, pos)) != std::string::npos) {
    std::string n = std::to_string(random_u64());
    page.replace(pos, token.size(), n);
    // The search goes on behind the inserted number, so replaced text is not scanned again.
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

void debug_line(const std::string& missing, const std::string& next) {
  if (!std::getenv("VORN_DEBUG_FRONTEND")) return;
  std::fprintf(stderr, "frontend: %s not found, trying %s\n", missing.c_str(), next.c_str());
}

// Overwrites a header whose name matches without letter case, so that set_header never adds a
// second one; serve() uses this to put its own value over a configured one.
void set_header(std::vector<std::pair<std::string, std::string>>& headers, std::string name,
                std::string value) {
  for (auto& [k, v] : headers)
    if (equal_ci(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

FrontendFiles::FrontendFiles(const EmbeddedTable& table) {
  for (const auto& f : table.files) {
    files_.emplace(std::string(f.path), std::span<const unsigned char>(
                                            f.begin, static_cast<std::size_t>(f.end - f.begin)));
    if (f.path.ends_with(".html")) page_hashes_.try_emplace(std::string(f.path));
  }
  for (auto h : table.script_hashes) script_hashes_.emplace_back(h);
  // Indexing creates the entry when a hash names a page that was not among the files.
  for (const auto& p : table.page_hashes)
    page_hashes_[std::string(p.page)].push_back(CspHash{p.kind, std::string(p.value)});
}

const FrontendFiles& FrontendFiles::embedded() {
  static const FrontendFiles files(embedded_front_table());
  return files;
}

// Returns a copy on every call, so serve() can write nonces into it without touching the cached
// page.
std::optional<std::string> FrontendFiles::get(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  {
    std::lock_guard lock(decoded_->mu);
    if (auto d = decoded_->files.find(path); d != decoded_->files.end()) return *d->second;
  }
  // Decoded outside the lock: two first requests for one file may both decode it, harmlessly.
  std::optional<std::string> body = brotli_decode(it->second);
  // A failure is not remembered: a stream that does not decode is tried again on the next request.
  if (!body) return std::nullopt;
  auto kept = std::make_shared<const std::string>(*body);
  std::lock_guard lock(decoded_->mu);
  // When another thread stored the file first, its entry stays and this one is dropped.
  decoded_->files.try_emplace(it->first, std::move(kept));
  return body;
}

std::vector<CspHash> FrontendFiles::script_hashes(std::string_view page) const {
  std::vector<CspHash> out;
  for (const auto& h : script_hashes_) out.push_back(CspHash{CspHashKind::Script, h});
  if (auto it = page_hashes_.find(page); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::vector<std::string> FrontendFiles::paths() const {
  std::vector<std::string> out;
  for (const auto& [path, _] : files_) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> ServedFile::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equal_ci(k, name)) return v;
  return std::nullopt;
}

ServedFile serve(const FrontendFiles& files, const lib::AppContext& ctx, std::string_view url,
                 std::string_view origin) {
  // A URL under another origin leaves an empty rest, which leads to the main page.
  std::string_view rest = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view{};
  // The query and fragment name no file.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Decoding comes after the cut, so an escaped %3F stays part of the file name.
  std::string path = percent_decode(rest);
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  auto key = [](const std::string& p) { return p.starts_with('/') ? p : "/" + p; };
  const std::array<std::string, 4> candidates = {key(path), key(path + ".html"),
                                                 key(path + "/index.html"), "/index.html"};
  std::optional<std::string> body;
  std::string found;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    body = files.get(candidates[i]);
    if (body) {
      found = candidates[i];
      break;
    }
    if (i + 1 < candidates.size()) debug_line(candidates[i], candidates[i + 1]);
  }

  ServedFile out;
  // Reached only when "/index.html" could not be had either.
  if (!body) {
    out.status = 500;
    out.content_type = "text/plain";
    out.body = "не найден файл страницы: " + key(path);
    return out;
  }

  const lib::SecurityConfig& security = ctx.config.security;
  if (security.headers) {
    const lib::HeaderSettings& h = *security.headers;
    const std::pair<const char*, const std::optional<std::string>*> extra[] = {
        {"Cross-Origin-Opener-Policy", &h.cross_origin_opener_policy},
        {"Cross-Origin-Embedder-Policy", &h.cross_origin_embedder_policy},
        {"Cross-Origin-Resource-Policy", &h.cross_origin_resource_policy},
        {"Access-Control-Allow-Origin", &h.access_control_allow_origin},
        {"X-Content-Type-Options", &h.x_content_type_options},
    };
    for (const auto& [name, value] : extra)
      if (*value) set_header(out.headers, name, **value);
  }
  // Set after the configured headers so that the page's own origin wins over a configured value.
  set_header(out.headers, "Access-Control-Allow-Origin", std::string(origin));
  // The build names every file under assets/ by its content, so those never change under their
  // name; the rest (pages with fresh nonces, the icon) is asked for again each time.
  set_header(out.headers, "Cache-Control",
             found.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  out.content_type = content_type_for(found, *body);

  if (found.ends_with(".html") && security.csp) {
    std::vector<Directive> policy = parse_policy(*security.csp);
    // Looked up by the file found, not the path asked for, so a fallback page gets its own hashes.
    std::vector<CspHash> hashes = files.script_hashes(found);
    // The numbers written into the page must be the ones listed in the header, so the page is
    // filled before the policy is written out.
    std::vector<std::string> script_nonces = fill_nonces(*body, SCRIPT_NONCE_TOKEN);
    add_sources(policy, "script-src", script_nonces, hashes, CspHashKind::Script);
    std::vector<std::string> style_nonces = fill_nonces(*body, STYLE_NONCE_TOKEN);
    add_sources(policy, "style-src", style_nonces, hashes, CspHashKind::Style);
    out.headers.emplace_back("Content-Security-Policy", lib::csp_text(policy));
  }
  out.body = std::move(*body);
  return out;
}

}  // namespace shell
