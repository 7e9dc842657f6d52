/*
 * Checks how requests for the page's files are answered: which file a URL leads to, its content
 * type, its security policy and its other headers. One group of tests runs against the table
 * compiled into the program, the other against small tables built in place. For the latter,
 * contents are wrapped as brotli streams by a tiny encoder and collected in a fixture that owns
 * the bytes, and the table is made from views into it. Most tests then pass a URL and an origin to
 * shell::serve and compare the answer. Expected policies are either written out or rebuilt from
 * the files, so a changed order of sources fails too.
 */
#include "src/faces/frontend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <set>
#include <sstream>

#include "src/app/run.h"
#include "src/core/context.h"
#include "src/core/text.h"
#include "src/store/sha256.h"

namespace {

using shell::CspHashKind;
using shell::FrontendFiles;
using shell::ServedFile;

// The origin as a string, because the tests build URLs by appending paths to it.
const std::string kOrigin(lib::APP_ORIGIN);

// A valid brotli stream that stores the bytes uncompressed, so tests can build any table.
std::string stored_brotli(std::string_view data) {
  // Bits go into each byte lowest first. For "hello" the window bit and the block header take 21
  // bits, padded to the three bytes 40 00 10; then come the five letters and the closing byte 03,
  // nine bytes in all. Empty input skips the loop and gives the single byte 06.
  std::string out;
  unsigned acc = 0, used = 0;
  // Collects bits in acc and writes a byte once eight are there. What is left in acc at the end is
  // lost unless align runs after it.
  auto put = [&](unsigned value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
      acc |= ((value >> i) & 1u) << used;
      if (++used == 8) {
        out.push_back(static_cast<char>(acc));
        acc = used = 0;
      }
    }
  };
  // Fills the current byte with zero bits. Stored bytes must start on a byte boundary, and the
  // format wants the padding to be zero.
  auto align = [&] {
    while (used != 0) put(0, 1);
  };
  put(0, 1);  // window of 16 bits
  // A chunk is at most 65536 bytes because its length minus one has to fit in 16 bits. No chunk is
  // empty, as the loop does not run for empty data, so the subtraction below cannot wrap.
  for (std::size_t off = 0; off < data.size(); off += 65536) {
    std::string_view chunk = data.substr(off, 65536);
    put(0, 1);                                         // not last
    put(0, 2);                                         // four length nibbles
    put(static_cast<unsigned>(chunk.size() - 1), 16);  // length - 1
    put(1, 1);                                         // uncompressed
    align();
    out.append(chunk);
  }
  // The stream has to be closed by a block marked as last. The data blocks are all marked "not
  // last", so an empty one follows them.
  put(1, 1);  // last
  put(1, 1);  // and empty
  align();
  return out;
}

// A table made in the test; keeps the bytes its views point into.
struct Fixture {
  // Deques, not vectors: adding at the end of a deque leaves the existing strings where they are,
  // while a growing vector would move them and leave the views below dangling. For the same reason
  // a copied Fixture is of no use on its own, since its views still point into the one it was
  // copied from.
  std::deque<std::string> paths, blobs, hashes;
  std::vector<shell::EmbeddedFile> files;
  std::vector<std::string_view> script_hashes;
  std::vector<shell::EmbeddedPageHash> page_hashes;

  // Stores the blob as given, which is how broken streams get into a table. The views are taken
  // from the stored strings after the move, not from the parameters, which end with the call.
  Fixture& raw(std::string path, std::string blob) {
    paths.push_back(std::move(path));
    blobs.push_back(std::move(blob));
    const auto* p = reinterpret_cast<const unsigned char*>(blobs.back().data());
    // The bytes are given as a begin and an end pointer; for an empty blob the two are equal.
    files.push_back({paths.back(), p, p + blobs.back().size()});
    return *this;
  }
  // Takes the plain content and wraps it as a valid stream, so reading the file back should give
  // exactly this content.
  Fixture& file(std::string path, std::string_view content) {
    return raw(std::move(path), stored_brotli(content));
  }
  // Adds a hash that belongs to no single page. It is written with its single quotes, as it should
  // appear in the policy.
  Fixture& script_hash(std::string h) {
    hashes.push_back(std::move(h));
    script_hashes.push_back(hashes.back());
    return *this;
  }
  // Adds a hash for one page only; the kind decides whether it goes to the script or the style
  // sources. The page name is stored once more, so the order relative to file() does not matter.
  Fixture& page_hash(std::string page, CspHashKind kind, std::string h) {
    paths.push_back(std::move(page));
    hashes.push_back(std::move(h));
    page_hashes.push_back({paths.back(), kind, hashes.back()});
    return *this;
  }
  // Hands over what has been added so far, so call it after the last addition and keep the fixture
  // alive while the table is in use.
  FrontendFiles table() const { return FrontendFiles({files, script_hashes, page_hashes}); }
};

// A context with defaults except for the policy. Tests that don't look at the policy use a plain
// AppContext instead.
lib::AppContext policy_context(lib::Csp csp) {
  lib::AppContext ctx;
  ctx.config.security.csp = std::move(csp);
  return ctx;
}

// Returns the sources of the first directive with exactly this name, without the name itself. For
// "img-src data:; script-src 'self' blob:" and "script-src" the result is 'self' and blob:. A
// missing directive and one without sources both give an empty list.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  std::istringstream in(policy);
  std::string piece;
  while (std::getline(in, piece, ';')) {
    std::istringstream words(piece);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (!w.empty() && w[0] == name) return {w.begin() + 1, w.end()};
  }
  return {};
}

// Builds the source expression a policy uses for a script with these bytes. A digest of 32 bytes
// becomes 44 base64 characters; with the 8 of 'sha256- and the closing quote that makes 53.
std::string sha256_source(std::string_view bytes) {
  sha256::Hasher h;
  sha256::update(h, bytes);
  sha256::Digest d = sha256::finish(h);
  return "'sha256-" + text::base64_encode({reinterpret_cast<const char*>(d.data()), d.size()}) +
         "'";
}

// --- the table compiled into the program -------------------------------------------------

class EmbeddedFront : public ::testing::Test {
 protected:
  // A reference, so that its address can be compared with the one the context holds.
  const FrontendFiles& files = FrontendFiles::embedded();
  // A copy of its own for each test, as the framework builds a new fixture object per test. A test
  // may therefore adjust it without touching the others.
  lib::AppContext ctx = lib::program_context();
  // Goes through the whole request path, unlike files.get, which only looks up and decodes. The
  // path has to bring its leading slash.
  ServedFile get(std::string_view path) {
    return shell::serve(files, ctx, kOrigin + std::string(path), kOrigin);
  }
  // The entry script that index.html names (its file name carries the build's content hash).
  std::string entry_script() {
    const std::string index = files.get("/index.html").value();
    const std::string mark = "<script type=\"module\" crossorigin src=\"";
    const auto at = index.find(mark);
    // An empty result means the tag was not found in this exact form. Asking for an empty path
    // would serve the index, so a caller should check the result before relying on it.
    if (at == std::string::npos) return {};
    const auto from = at + mark.size();
    return index.substr(from, index.find('"', from) - from);
  }
};

TEST_F(EmbeddedFront, ContextCarriesTheTable) {
  EXPECT_EQ(ctx.frontend, &files);
}

TEST_F(EmbeddedFront, RootEmptyAndUnknownPathsServeTheIndexWithThePolicy) {
  const std::string index = files.get("/index.html").value();
  ASSERT_TRUE(index.starts_with("<!doctype html>"));
  std::string hashes;
  // Each hash brings its own leading space, so the joined text can be inserted right behind the
  // last existing source.
  for (const auto& h : files.script_hashes("/index.html")) hashes += " " + h.value;
  std::string want = lib::default_csp_text();
  const std::string anchor = "script-src 'self' blob:";
  // Without this check a changed default policy would make the insert position below meaningless.
  ASSERT_NE(want.find(anchor), std::string::npos);
  want.insert(want.find(anchor) + anchor.size(), hashes);

  const std::string urls[] = {
      kOrigin,
      kOrigin + "/",
      kOrigin + "/index.html",
      kOrigin + "/index",
      kOrigin + "/nowhere",
      kOrigin + "/route/deep/",
      kOrigin + "/assets/",
      kOrigin + "/assets",
      kOrigin + "/Index.html",
      kOrigin + "/ASSETS/index.js",
      "http://elsewhere.example/assets/index.js",  // not under the origin: the empty path
  };
  // Paths that match no file still answer 200 with the index, not 404. The two entries with
  // changed capitals show that names are compared with case.
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    ServedFile f = shell::serve(files, ctx, url, kOrigin);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.content_type, "text/html");
    EXPECT_EQ(f.body, index);
    // The name is in lower case here and capitalised in other tests, so the header lookup has to
    // ignore case.
    EXPECT_EQ(f.header("content-security-policy"), want);
    EXPECT_EQ(f.header("Access-Control-Allow-Origin"), kOrigin);
  }
}

TEST_F(EmbeddedFront, EveryFileServesItsBytesWithItsType) {
  std::size_t fonts = 0;
  for (const auto& path : files.paths()) {
    SCOPED_TRACE(path);
    ServedFile f = get(path);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, files.get(path).value());
    // A file with an extension not listed here gets "?" and fails the check, so a new kind of file
    // in the table needs a new branch.
    std::string want = path.ends_with(".js")      ? "text/javascript"
                       : path.ends_with(".css")   ? "text/css"
                       : path.ends_with(".woff2") ? "application/font-woff"
                       : path.ends_with(".svg")   ? "image/svg+xml"
                       : path.ends_with(".html")  ? "text/html"
                                                  : "?";
    EXPECT_EQ(f.content_type, want);
    // The policy goes with pages only; scripts, styles, fonts and images must come without it.
    EXPECT_EQ(f.header("Content-Security-Policy").has_value(), path.ends_with(".html"));
    if (path.ends_with(".woff2")) {
      ++fonts;
      EXPECT_TRUE(f.body.starts_with("wOF2"));
    }
  }
  // Makes sure the font checks above ran at least once; without any font the loop would pass
  // without testing them.
  EXPECT_GE(fonts, 1u);
  EXPECT_EQ(get("/favicon.svg").content_type, "image/svg+xml");
}

TEST_F(EmbeddedFront, EncodedPathsAndQueriesReachTheFile) {
  const std::string entry = entry_script();
  ASSERT_TRUE(entry.starts_with("/assets/") && entry.ends_with(".js")) << entry;
  const std::string js = files.get(entry).value();
  // "/assets/" has 8 characters and ".js" has 3, hence the 11. For "/assets/index-ab.js", 19
  // characters long, this takes 8 characters from position 8: "index-ab".
  const std::string stem = entry.substr(8, entry.size() - 11);  // between "/assets/" and ".js"
  // %2E is a dot, %61 an "a" and %2F a slash, so even an escaped separator must lead to the file.
  // A query, a fragment and one closing slash must not get in the way.
  for (const std::string& path : {"/assets/" + stem + "%2Ejs", "/%61ssets%2F" + stem + ".js",
                                  entry + "?v=2", entry + "#top", entry + "/"}) {
    SCOPED_TRACE(path);
    ServedFile f = get(path);
    EXPECT_EQ(f.content_type, "text/javascript");
    EXPECT_EQ(f.body, js);
  }
}

TEST_F(EmbeddedFront, ScriptSourceHoldsOneRealHashPerScript) {
  // A set, since the order of the hashes in the policy is not part of this check.
  std::set<std::string> want;
  for (const auto& path : files.paths())
    if (path.ends_with(".js")) want.insert(sha256_source(files.get(path).value()));
  ASSERT_FALSE(want.empty());
  // The entry document's own inline scripts (the first calls, the kept first screen) count too.
  const std::string index = files.get("/index.html").value();
  std::size_t inline_scripts = 0;
  // Only tags without attributes match, so the entry script, which is loaded by its src, is not
  // counted here; its file was hashed above.
  for (auto at = index.find("<script>"); at != std::string::npos; at = index.find("<script>", at)) {
    // Steps over the 8 characters of the tag. This gives the start of the script text and also
    // keeps the next search from finding the same tag again.
    at += 8;
    const auto end = index.find("</script>", at);
    ASSERT_NE(end, std::string::npos);
    // The hash covers the exact text between the tags, line breaks and spaces included, because
    // that is what a browser hashes.
    want.insert(sha256_source(index.substr(at, end - at)));
    ++inline_scripts;
  }
  // Fixes the number of inline scripts; adding or removing one in the page means changing it here.
  EXPECT_EQ(inline_scripts, 2u);

  std::string policy = get("/").header("Content-Security-Policy").value();
  std::vector<std::string> sources = directive(policy, "script-src");
  ASSERT_GE(sources.size(), 2u);
  EXPECT_EQ(sources[0], "'self'");
  EXPECT_EQ(sources[1], "blob:");
  std::vector<std::string> hashes(sources.begin() + 2, sources.end());
  // The sizes are compared as well because the set below would hide a hash listed twice.
  EXPECT_EQ(hashes.size(), want.size());
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), want);
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
  EXPECT_EQ(directive(policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST_F(EmbeddedFront, AdjustedContextChangesTheServedPolicyAndHeaders) {
  lib::EnvSwitches env;
  env.bench = true;
  env.wasm = true;
  env.coep = "credentialless";
  // Changes only this test's context, and has to come before the requests that should show the
  // result.
  lib::adjust_context(ctx, env, false);
  ServedFile f = get("/");
  std::vector<std::string> script =
      directive(f.header("Content-Security-Policy").value(), "script-src");
  ASSERT_GE(script.size(), 3u);
  // The added source stands behind the two default ones and before the hashes, which serving
  // appends.
  EXPECT_EQ(script[2], "'wasm-unsafe-eval'");
  EXPECT_EQ(f.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(f.header("Cross-Origin-Embedder-Policy"), "credentialless");
  // The header is expected on a script as well, not only on pages.
  EXPECT_EQ(get(entry_script()).header("Cross-Origin-Embedder-Policy"), "credentialless");
}

// --- tables made by the tests --------------------------------------------------------------

TEST(FrontendFilesGet, DecodesWholeStreamsAndRefusesBrokenOnes) {
  std::string big;
  // A fixed pseudo-random sequence, the same on each run. The unsigned multiplication wraps by
  // definition, and the top byte is used because the low bits of such a generator repeat quickly.
  std::uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i)
    big.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  // 1,000,000 times "a" as the real encoder wrote it: 14 bytes that must grow the buffer.
  const std::string many_a("\x5b\x3f\x42\x8f\x5f\x22\x2c\x1e\x0b\x04\xf2\x73\x1e\x00", 14);
  const std::string good = stored_brotli("hello");
  Fixture fx;
  // The 200000 bytes take four stored blocks, three of 65536 and one of 3392. Cutting the stream
  // at 70000 bytes therefore ends it inside the second block, after one block that decodes well.
  // "/empty.txt" holds a valid stream of nothing, while "/no-bytes.txt" holds no stream at all.
  fx.file("/big.bin", big)
      .raw("/many-a.txt", many_a)
      .file("/empty.txt", "")
      .raw("/truncated.txt", stored_brotli(big).substr(0, 70000))
      .raw("/trailing.txt", good + "junk")
      .raw("/garbage.txt", "this is not brotli at all")
      .raw("/no-bytes.txt", "");
  FrontendFiles files = fx.table();

  EXPECT_EQ(files.get("/big.bin"), big);
  EXPECT_EQ(files.get("/many-a.txt"), std::string(1000000, 'a'));
  // An empty file is a result of its own and must differ from the missing value expected below.
  EXPECT_EQ(files.get("/empty.txt"), "");
  // The first four are present but cannot be decoded in full, and no partial content may come out.
  // The rest are not in the table: one unknown name, one without the leading slash, one with other
  // capitals.
  for (const char* path : {"/truncated.txt", "/trailing.txt", "/garbage.txt", "/no-bytes.txt",
                           "/missing.txt", "big.bin", "/BIG.bin"})
    EXPECT_EQ(files.get(path), std::nullopt) << path;
}

TEST(FrontendServe, CandidatesInOrderAndCorruptFilesFallBack) {
  Fixture fx;
  fx.file("/index.html", "index")
      .file("/docs.html", "docs page")
      .file("/docs/index.html", "docs folder")
      .file("/guide/index.html", "guide folder")
      .raw("/broken.html", "not a stream");
  FrontendFiles files = fx.table();
  lib::AppContext ctx;
  // The order is the path itself, then with ".html", then with "/index.html", then the index.
  // "/docs" could match a page and a folder, and the page wins. "/docs/" gives the same, so one
  // closing slash is dropped before the search; "/guide//" keeps one too many and ends at the
  // index. "/broken" finds its page, cannot decode it and goes on as if it were missing.
  const std::pair<const char*, const char*> cases[] = {
      {"/docs", "docs page"},      {"/docs/", "docs page"},
      {"/docs.html", "docs page"}, {"/docs/index.html", "docs folder"},
      {"/guide", "guide folder"},  {"/guide/", "guide folder"},
      {"/broken", "index"},        {"/broken.html", "index"},
      {"//index.html", "index"},   {"/guide//", "index"},
  };
  for (const auto& [path, body] : cases) {
    ServedFile f = shell::serve(files, ctx, kOrigin + path, kOrigin);
    EXPECT_EQ(f.status, 200) << path;
    EXPECT_EQ(f.body, body) << path;
    EXPECT_EQ(f.content_type, "text/html") << path;
  }
}

TEST(FrontendServe, NoIndexAnswers500) {
  Fixture broken;
  // The index exists but does not decode, and the valid script must not be served in its place.
  broken.raw("/index.html", "corrupt").file("/a.js", "x");
  Fixture empty;
  // A policy is configured on purpose, so that its absence from the error answer below means
  // something.
  lib::AppContext ctx = policy_context(lib::default_csp_text());
  // Pointers, because copies of the fixtures would carry views into the originals.
  for (const Fixture* fx : {&broken, &empty}) {
    FrontendFiles files = fx->table();
    ServedFile f = shell::serve(files, ctx, kOrigin + "/b.js", kOrigin);
    EXPECT_EQ(f.status, 500);
    EXPECT_EQ(f.content_type, "text/plain");
    EXPECT_FALSE(f.body.empty());
    EXPECT_FALSE(f.header("Content-Security-Policy"));
  }
}

TEST(FrontendServe, PercentDecodingReplacesInvalidUtf8) {
  Fixture fx;
  // EF BF BD is the UTF-8 form of the replacement character U+FFFD. The files carry it in their
  // names once and twice, so the body shows how many replacements the decoder made.
  fx.file("/index.html", "index")
      .file("/данные.json", "{}")
      .file("/\xEF\xBF\xBD.txt", "one replacement")
      .file("/\xEF\xBF\xBD\xEF\xBF\xBD.txt", "two replacements")
      .file("/a b.txt", "space");
  FrontendFiles files = fx.table();
  lib::AppContext ctx;
  // "/%FF.txt" decodes to one invalid byte, which becomes one U+FFFD and so reaches the first of
  // the two files. Names that match nothing after decoding show up as the index.
  const std::pair<const char*, const char*> cases[] = {
      {"/%D0%B4%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5.json", "{}"},
      {"/данные.json", "{}"},
      {"/%FF.txt", "one replacement"},
      {"/%E2%82.txt", "one replacement"},   // a cut sequence is one ill-formed part
      {"/%C0%80.txt", "two replacements"},  // an overlong form is two
      {"/%ED%A0%80.txt", "index"},          // a surrogate: three parts, no such file
      {"/a%20b.txt", "space"},
      {"/a%2xb.txt", "index"},  // not an escape: kept as it is
  };
  for (const auto& [path, body] : cases)
    EXPECT_EQ(shell::serve(files, ctx, kOrigin + path, kOrigin).body, body) << path;
  // The type must come from the decoded name too, which the bodies above do not show.
  EXPECT_EQ(
      shell::serve(files, ctx, kOrigin + "/%D0%B4%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5.json", kOrigin)
          .content_type,
      "application/json");
}

TEST(FrontendServe, ContentTypeByNameSignatureThenExtension) {
  using namespace std::string_literals;
  const std::string png = "\x89PNG\r\n\x1A\n rest"s;
  // "/fake.svg" holds PNG bytes, yet its name decides. "/font.bin" and "/pic.dat" have names that
  // say nothing, so their first bytes do. "/photo.JPG" holds plain text and shows that the
  // extension is matched without regard to case. An unknown extension with unknown content ends at
  // text/html.
  const std::pair<std::string, std::string> files_and_types[] = {
      {"/logo", "image/png"},  // no extension: the signature decides
      {"/fake.svg", "image/svg+xml"},
      {"/font.bin", "application/font-woff"},
      {"/photo.JPG", "image/jpeg"},
      {"/pic.dat", "image/webp"},
      {"/doc.pdf", "application/pdf"},
      {"/notes.txt", "text/plain"},
      {"/data.json", "application/json"},
      {"/app.mjs", "text/javascript"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/clip.mp4", "video/mp4"},
      {"/strange.xyz", "text/html"},
      {"/dir.v2/readme", "text/html"},
  };
  // The s suffix keeps the zero bytes; a plain literal would end at the first one. The last
  // literal is split because "\x20f" would be read as one longer hex escape, taking the "f" of
  // "ftyp" with it.
  const std::map<std::string, std::string> content = {
      {"/logo", png},
      {"/fake.svg", png},
      {"/font.bin", "wOF2\0\1\0\0"s},
      {"/pic.dat", "RIFF\x10\0\0\0WEBPVP8 "s},
      {"/doc.pdf", "%PDF-1.7\n"},
      {"/clip.mp4",
       "\0\0\0\x20"
       "ftypisom"s},
  };
  Fixture fx;
  fx.file("/index.html", "index");
  // Files without an entry above get text with no signature, so only their names can decide.
  for (const auto& [path, type] : files_and_types)
    fx.file(path, content.contains(path) ? content.at(path) : "plain text");
  FrontendFiles files = fx.table();
  lib::AppContext ctx;
  for (const auto& [path, type] : files_and_types)
    EXPECT_EQ(shell::serve(files, ctx, kOrigin + path, kOrigin).content_type, type) << path;
}

TEST(FrontendServe, PolicyGetsHashesNoncesAndSelf) {
  // Two script placeholders and one style placeholder, to see whether each gets its own value.
  const std::string page =
      "<script nonce=\"__VORN_SCRIPT_NONCE__\">a()</script>"
      "<script nonce=\"__VORN_SCRIPT_NONCE__\">b()</script>"
      "<style nonce=\"__VORN_STYLE_NONCE__\">p{}</style>";
  Fixture fx;
  fx.file("/index.html", page)
      .file("/other.html", "plain")
      .script_hash("'sha256-AAAA'")
      .page_hash("/index.html", CspHashKind::Script, "'sha256-SCRIPT'")
      .page_hash("/index.html", CspHashKind::Style, "'sha256-STYLE'");
  FrontendFiles files = fx.table();
  EXPECT_EQ(files.script_hashes("/other.html").size(), 1u);
  // One hash shared by the table plus two for this page. The style hash is counted here too,
  // although it must end up in another directive.
  EXPECT_EQ(files.script_hashes("/index.html").size(), 3u);

  lib::AppContext ctx = policy_context(lib::default_csp_text());
  // The same page is requested twice, so that the nonces of the two answers can be compared.
  ServedFile first = shell::serve(files, ctx, kOrigin + "/", kOrigin);
  ServedFile second = shell::serve(files, ctx, kOrigin + "/", kOrigin);
  EXPECT_EQ(first.body.find("__VORN_"), std::string::npos);
  std::vector<std::string> script =
      directive(*first.header("Content-Security-Policy"), "script-src");
  // Two default sources, two nonces, the shared hash and the page's script hash, in this order.
  ASSERT_EQ(script.size(), 6u);
  EXPECT_EQ(script[0], "'self'");
  EXPECT_EQ(script[1], "blob:");
  EXPECT_NE(script[2], script[3]);
  for (int i : {2, 3}) {
    ASSERT_TRUE(script[i].starts_with("'nonce-")) << script[i];
    // Cuts off the 7 characters of 'nonce- and the closing quote, 8 in all. For 'nonce-42', 10
    // characters long, this leaves "42".
    std::string n = script[i].substr(7, script[i].size() - 8);
    EXPECT_NE(first.body.find("nonce=\"" + n + "\""), std::string::npos) << n;
    // A nonce from the first answer must not turn up in the second, or it could be predicted from
    // an earlier page.
    EXPECT_EQ(second.body.find("nonce=\"" + n + "\""), std::string::npos) << "nonce reused";
  }
  EXPECT_EQ(script[4], "'sha256-AAAA'");
  EXPECT_EQ(script[5], "'sha256-SCRIPT'");
  std::vector<std::string> style = directive(*first.header("Content-Security-Policy"), "style-src");
  // Style sources take one nonce and the style hash; the shared hash belongs to scripts and must
  // not appear here.
  ASSERT_EQ(style.size(), 4u);
  EXPECT_TRUE(style[2].starts_with("'nonce-"));
  EXPECT_EQ(style[3], "'sha256-STYLE'");

  // A page with no nonces and no page hashes leaves "style-src" alone.
  std::string other =
      *shell::serve(files, ctx, kOrigin + "/other", kOrigin).header("Content-Security-Policy");
  EXPECT_EQ(directive(other, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST(FrontendServe, PolicyFormsAreRewritten) {
  Fixture fx;
  fx.file("/index.html", "index").script_hash("'sha256-H'");
  FrontendFiles files = fx.table();
  using Map = std::map<std::string, lib::CspSources>;
  // A policy can be given as text or as a map whose values are a string or a list. In each form a
  // missing script-src is added with 'self', and an existing one without 'self' gets it before the
  // hash, as in the second case. That case also shows empty directives and extra spaces being
  // removed.
  const std::pair<lib::Csp, std::string> cases[] = {
      {lib::Csp("default-src 'self'"), "default-src 'self'; script-src 'self' 'sha256-H'"},
      {lib::Csp(" default-src 'self' ;;  script-src   blob: ; "),
       "default-src 'self'; script-src blob: 'self' 'sha256-H'"},
      {lib::Csp(Map{{"img-src", std::string("'self'  data:")},
                    {"script-src", std::vector<std::string>{"'self'", "blob:"}}}),
       "img-src 'self' data:; script-src 'self' blob: 'sha256-H'"},
      {lib::Csp(Map{{"default-src", std::string("'none'")}}),
       "default-src 'none'; script-src 'self' 'sha256-H'"},
  };
  for (const auto& [csp, want] : cases) {
    ServedFile f = shell::serve(files, policy_context(csp), kOrigin, kOrigin);
    EXPECT_EQ(f.header("Content-Security-Policy"), want);
  }
  // Without a configured policy there is nothing to complete.
  EXPECT_FALSE(
      shell::serve(files, lib::AppContext{}, kOrigin, kOrigin).header("Content-Security-Policy"));
}

TEST(FrontendServe, ExtraHeadersAndTheOwnOrigin) {
  Fixture fx;
  fx.file("/index.html", "index").file("/a.css", "p{}");
  FrontendFiles files = fx.table();
  lib::AppContext ctx;
  ctx.config.security.headers = lib::HeaderSettings{};
  ctx.config.security.headers->cross_origin_resource_policy = "same-origin";
  ctx.config.security.headers->x_content_type_options = "nosniff";
  // Set against the origin passed to serve, which must win.
  ctx.config.security.headers->access_control_allow_origin = "*";
  const std::string bridge = "http://127.0.0.1:4242";
  ServedFile f = shell::serve(files, ctx, bridge + "/a.css", bridge);
  EXPECT_EQ(f.body, "p{}");
  EXPECT_EQ(f.content_type, "text/css");
  EXPECT_EQ(f.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(f.header("X-Content-Type-Options"), "nosniff");
  // Counted by hand, because looking the header up by name would not reveal a second one.
  int allow_origin = 0;
  for (const auto& [k, v] : f.headers)
    if (k == "Access-Control-Allow-Origin") {
      ++allow_origin;
      EXPECT_EQ(v, bridge);
    }
  EXPECT_EQ(allow_origin, 1);
  // The other origin's prefix is not cut.
  EXPECT_EQ(shell::serve(files, ctx, kOrigin + "/a.css", bridge).body, "index");
}

TEST(FrontendServe, OnlyContentNamedFilesAreKeptByTheBrowser) {
  Fixture fx;
  fx.file("/index.html", "index")
      .file("/assets/app-1a2b3c4d.js", "js")
      .file("/favicon.svg", "<svg/>");
  FrontendFiles files = fx.table();
  lib::AppContext ctx;
  const std::string immutable = "public, max-age=31536000, immutable";
  struct Case {
    std::string path, cache, body;
  };
  // The last case asks for a name that looks just like the first one. What decides is the file
  // actually served, so the answer is "no-cache".
  const Case cases[] = {
      {"/assets/app-1a2b3c4d.js", immutable, "js"},
      {"/index.html", "no-cache", "index"},
      {"/", "no-cache", "index"},
      {"/favicon.svg", "no-cache", "<svg/>"},
      // An unknown asset falls back to the page, which must not be kept under that name.
      {"/assets/gone-00000000.js", "no-cache", "index"},
  };
  for (const auto& c : cases) {
    for (int twice = 0; twice < 2; ++twice) {  // the second answer comes from the decoded copy
      ServedFile f = shell::serve(files, ctx, kOrigin + c.path, kOrigin);
      EXPECT_EQ(f.header("Cache-Control"), c.cache) << c.path;
      EXPECT_EQ(f.body, c.body) << c.path;
    }
  }
}

TEST(FrontendServe, DebugLinesOnlyWhenAsked) {
  Fixture fx;
  fx.file("/index.html", "index");
  FrontendFiles files = fx.table();
  lib::AppContext ctx;
  ::unsetenv("VORN_DEBUG_FRONTEND");
  // The variable was removed just before, since the surrounding environment may have set it. Each
  // capture has to be fetched before the next one starts.
  testing::internal::CaptureStderr();
  shell::serve(files, ctx, kOrigin + "/nope", kOrigin);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ::setenv("VORN_DEBUG_FRONTEND", "1", 1);
  testing::internal::CaptureStderr();
  // The same process has already served a request with the variable unset, so its value must be
  // read again and not remembered from the first use.
  shell::serve(files, ctx, kOrigin + "/nope", kOrigin);
  std::string log = testing::internal::GetCapturedStderr();
  ::unsetenv("VORN_DEBUG_FRONTEND");
  // One line for each failed step, in the order of the search; finding the index at the end adds
  // no line.
  EXPECT_EQ(log,
            "frontend: /nope not found, trying /nope.html\n"
            "frontend: /nope.html not found, trying /nope/index.html\n"
            "frontend: /nope/index.html not found, trying /index.html\n");
}

}  // namespace
