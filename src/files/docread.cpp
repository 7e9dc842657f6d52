/*
 * Extracts plain text from .docx and .pdf files, unpacks single members of zip archives, and
 * probes images for colour information. read_document checks the path and calls read_doc_in, which
 * picks a reader by extension; both readers' output then passes through normalise and is refused
 * if no letter or digit is left. For Word, main_part_name finds the part and word_text feeds it in
 * pieces to SAX callbacks that share one WordStream. zip_member_in reuses the same archive helpers
 * on a file instead of a buffer. The image half stands apart: image_color_profile looks at the
 * first bytes, rewinds, and hands the stream to png, jpeg or webp.
 */
#include "src/files/docread.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/exportfs.h"
#include "src/store/storage.h"

namespace docread {
namespace {

namespace fs = std::filesystem;

// WordprocessingML has two namespaces, transitional and strict. is_w_name accepts either, so a
// document saved in strict form reads the same way.
constexpr const char* W_MAIN = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* W_STRICT = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr const char* REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
// How much of the main part is unpacked and handed to the XML reader at a time.
constexpr std::size_t kWordPiece = 256 * 1024;

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = storage::read_bytes(path);
  if (!bytes) return std::unexpected(storage::os_error(bytes.error()));
  return std::move(*bytes);
}

// The text after the last dot of the file name, unless the dot starts the name.
std::optional<std::string> extension_of(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The last dot counts: "a.tar.DOCX" gives "docx", while ".pdf" and "name." give nothing.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  // The extension is quoted in read_doc_in's message about unsupported formats, so bytes that are
  // not valid UTF-8 are turned away here.
  if (ext.empty() || !text::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Stops at the first hit, so ordinary text costs a few steps. Ill-formed bytes come back from
// U8_NEXT as a negative value and are passed over. Numbers in the wider sense count too, such as a
// Roman numeral sign or a fraction sign.
bool has_letter_or_digit(std::string_view s) {
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
      return true;
  }
  return false;
}

// ---- Word -------------------------------------------------------------------------------------

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

// refuse_dtd receives the parser context and has no state of its own to write to, so it reports
// through this flag. Being thread-local it keeps parallel parses apart, and parse_xml clears it
// before it starts.
thread_local bool g_saw_dtd = false;

// A package part never needs a DTD: one is refused as soon as it starts, so no entity is ever
// declared, let alone expanded or fetched.
void refuse_dtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  g_saw_dtd = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Builds a whole tree, which suits the small relationships part; the main document part goes
// through word_text instead. The name serves as a prefix for error texts.
std::expected<XmlDoc, std::string> parse_xml(std::string_view bytes, const char* name) {
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(xmlNewParserCtxt(),
                                                                  &xmlFreeParserCtxt);
  if (!ctxt) return std::unexpected(std::string("нет памяти для разбора XML"));
  // The handler table belongs to this context, so the replacement affects this one parse.
  ctxt->sax->internalSubset = &refuse_dtd;
  g_saw_dtd = false;
  xmlDoc* doc =
      xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), name, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Ownership is taken before the DTD check, so that whatever tree came back is freed on that path
  // as well.
  XmlDoc owned(doc);
  if (g_saw_dtd) return std::unexpected(std::string(name) + ": DTD в части пакета не допускается");
  if (!owned) {
    std::string message = "неверный XML";
    if (const xmlError* e = xmlCtxtGetLastError(ctxt.get()); e && e->message) {
      message = e->message;
      // libxml2 ends its messages with a line break, which would split the text the caller builds
      // around it.
      while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    }
    return std::unexpected(std::string(name) + ": " + message);
  }
  return owned;
}

struct ZipClose {
  // The archive is opened for reading, so there is nothing to write back: zip_discard releases it
  // without the commit step, and possible failure, of zip_close.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;

// An archive read from the source, which it owns from then on (also when opening fails).
std::expected<Zip, std::string> open_zip_from(zip_source_t* src, zip_error_t& err) {
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    // libzip takes the source over only when opening succeeds; after a failure it has to be freed
    // here.
    if (src) zip_source_free(src);
    return std::unexpected(text);
  }
  zip_error_fini(&err);
  return Zip(za);
}

// The buffer is borrowed, not copied (the 0 tells libzip not to free it), so data must outlive the
// returned archive.
std::expected<Zip, std::string> open_zip(const std::string& data) {
  zip_error_t err;
  zip_error_init(&err);
  return open_zip_from(zip_source_buffer_create(data.data(), data.size(), 0, &err), err);
}

// One part unpacked straight into the text, refused once it grows past the cap whatever its
// header claims.
std::expected<std::string, MemberError> read_part(zip_t* za, const std::string& name,
                                                  std::uint64_t cap, zip_flags_t locate) {
  using Kind = MemberError::Kind;
  auto fail = [](Kind kind, std::string text) {
    return std::unexpected(MemberError{kind, std::move(text)});
  };
  // The flags decide how strict the name match is: ZIP_FL_NOCASE for package parts, 0 for the
  // exact match zip_member_in needs.
  const zip_int64_t idx = zip_name_locate(za, name.c_str(), locate);
  if (idx < 0) return fail(Kind::NoMember, name);
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(
      zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0), &zip_fclose);
  if (!f) return fail(Kind::NoMember, zip_strerror(za));
  // Room for what the header claims, within the cap.
  zip_stat_t st;
  zip_stat_init(&st);
  std::uint64_t claimed = 0;
  if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    claimed = st.size;
  std::string out;
  // The extra byte lets the final zip_fread report the end without growing the buffer: a claim of
  // 100 under a cap of 1000 gives 101 bytes. A claim of 5000 under that cap gives 1001, enough to
  // notice the excess. The callback leaves new bytes unset, which is fine because the closing
  // resize keeps just the part that was read.
  out.resize_and_overwrite(static_cast<std::size_t>(std::min(claimed, cap) + 1),
                           [](char*, std::size_t n) { return n; });
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > cap) return fail(Kind::TooLarge, {});
      // Reached when the header claimed too little. A claim of 0 starts with 1 byte and then jumps
      // to 1 MiB, later doubling, with cap + 1 as the ceiling. A full buffer here holds at most
      // cap bytes, so the new size is larger and the loop moves on. Bytes already read are kept by
      // the resize.
      const std::size_t grow = static_cast<std::size_t>(
          std::min<std::uint64_t>(cap + 1, std::max<std::size_t>(out.size() * 2, 1 << 20)));
      out.resize_and_overwrite(grow, [](char*, std::size_t n) { return n; });
    }
    const zip_int64_t n = zip_fread(f.get(), out.data() + used, out.size() - used);
    if (n < 0) return fail(Kind::Read, zip_file_strerror(f.get()));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > cap) return fail(Kind::TooLarge, {});
  }
  out.resize(used);
  return out;
}

// The main document part named by the package relationships, else the usual place.
std::string main_part_name(zip_t* za) {
  const std::string fallback = "word/document.xml";
  // Relationships are small, so 1 MiB is the cap. A missing, oversized or malformed part is not an
  // error here; the usual name is tried instead, and word_text reports it if that is absent too.
  auto rels = read_part(za, "_rels/.rels", 1 << 20, ZIP_FL_NOCASE);
  if (!rels) return fallback;
  auto doc = parse_xml(*rels, "_rels/.rels");
  if (!doc) return fallback;
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!root) return fallback;
  for (xmlNode* n = root->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || !n->ns ||
        std::strcmp((const char*)n->ns->href, REL_NS) != 0 ||
        std::strcmp((const char*)n->name, "Relationship") != 0)
      continue;
    xmlChar* type = xmlGetProp(n, BAD_CAST "Type");
    xmlChar* target = xmlGetProp(n, BAD_CAST "Target");
    std::string t = type ? (const char*)type : "", tg = target ? (const char*)target : "";
    // xmlGetProp hands out allocated copies, so they are released once their text is in t and tg.
    xmlFree(type);
    xmlFree(target);
    const std::string suffix = "/officeDocument";
    // Matching the end of the type covers the transitional and the strict form of the URI, which
    // differ in their beginning. The first match wins.
    if (t.size() > suffix.size() &&
        t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0 && !tg.empty()) {
      while (!tg.empty() && tg.front() == '/') tg.erase(0, 1);
      return tg;
    }
  }
  return fallback;
}

// What an element is to the text: the reader keeps only paragraphs of the first body (directly,
// or in the cells of a table directly in it) and of their runs the text, tabs and breaks.
enum class Role : std::uint8_t { Other, Document, Body, Table, Row, Cell, Para, Run, Text };

// The main document part read as a stream: no tree is built, only the text is kept.
struct WordStream {
  // The callbacks get the WordStream as their user data, so they need this pointer to stop the
  // parser.
  xmlParserCtxtPtr ctxt = nullptr;
  std::vector<Role> open;  // the roles of the elements open now, outermost first
  std::string out;
  // Counts elements at any depth, including those whose text is dropped.
  std::uint64_t nodes = 0;
  // saw_dtd and too_many record why a callback stopped the parser, so word_text can name the
  // cause; body_done makes a second body count as Other.
  bool root_seen = false, root_ok = false, body_done = false, saw_dtd = false, too_many = false;
};

// Compares the namespace URI rather than the prefix, so a document that binds a prefix other than
// w is still understood.
bool is_w_name(const xmlChar* uri, const xmlChar* local, const char* want) {
  if (!uri) return false;
  const char* href = reinterpret_cast<const char*>(uri);
  if (std::strcmp(href, W_MAIN) != 0 && std::strcmp(href, W_STRICT) != 0) return false;
  return std::strcmp(reinterpret_cast<const char*>(local), want) == 0;
}

// Derives the new element's role from its parent's role, the top of the stack. A table path goes
// Document, Body, Table, Row, Cell, Para, Run, Text. Children of Other are Other as well, so a
// table nested in a cell, or a run inside some wrapper in a paragraph, adds no text. Unless the
// limit stops the parse, one role is pushed per element, and word_end relies on that to pop the
// right one.
void word_start(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar* uri, int,
                const xmlChar**, int, int, const xmlChar**) {
  auto* w = static_cast<WordStream*>(ctx);
  if (++w->nodes > MAX_DOCX_NODES) {
    w->too_many = true;
    xmlStopParser(w->ctxt);
    return;
  }
  Role role = Role::Other;
  if (w->open.empty()) {
    w->root_seen = true;
    w->root_ok = is_w_name(uri, local, "document");
    role = w->root_ok ? Role::Document : Role::Other;
  } else {
    switch (w->open.back()) {
      case Role::Document:
        if (!w->body_done && is_w_name(uri, local, "body")) role = Role::Body;
        break;
      case Role::Body:
        if (is_w_name(uri, local, "p"))
          role = Role::Para;
        else if (is_w_name(uri, local, "tbl"))
          role = Role::Table;
        break;
      case Role::Table:
        if (is_w_name(uri, local, "tr")) role = Role::Row;
        break;
      case Role::Row:
        if (is_w_name(uri, local, "tc")) role = Role::Cell;
        break;
      case Role::Cell:
        if (is_w_name(uri, local, "p")) role = Role::Para;
        break;
      case Role::Para:
        if (is_w_name(uri, local, "r")) role = Role::Run;
        break;
      case Role::Run:
        // Tabs and breaks add their character when they open and keep the role Other, so their
        // content is ignored.
        if (is_w_name(uri, local, "t"))
          role = Role::Text;
        else if (is_w_name(uri, local, "tab"))
          w->out += ' ';
        else if (is_w_name(uri, local, "br"))
          w->out += '\n';
        break;
      case Role::Text:
        // Everything inside a text element is its text.
        role = Role::Text;
        break;
      default:
        break;
    }
  }
  w->open.push_back(role);
}

void word_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* w = static_cast<WordStream*>(ctx);
  if (w->open.empty()) return;
  const Role role = w->open.back();
  w->open.pop_back();
  // A paragraph ends its line, so two cells holding A and B give "A\nB\n". Empty paragraphs leave
  // blank lines, which normalise folds later.
  if (role == Role::Para) w->out += '\n';
  // Only the first body counts.
  if (role == Role::Body) w->body_done = true;
}

// The parser may deliver one text in several calls, so pieces are appended as they come. White
// space between elements is dropped because the innermost role is not Text there.
void word_chars(void* ctx, const xmlChar* ch, int len) {
  auto* w = static_cast<WordStream*>(ctx);
  if (!w->open.empty() && w->open.back() == Role::Text)
    w->out.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

void word_dtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* w = static_cast<WordStream*>(ctx);
  w->saw_dtd = true;
  xmlStopParser(w->ctxt);
}

std::string parser_message(xmlParserCtxtPtr ctxt) {
  std::string message = "неверный XML";
  if (const xmlError* e = xmlCtxtGetLastError(ctxt); e && e->message) {
    message = e->message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
  }
  return message;
}

// Unpacks the main part piece by piece straight into the XML reader.
std::expected<std::string, std::string> word_text(zip_t* za, const std::string& name) {
  zip_int64_t idx = zip_name_locate(za, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return std::unexpected("в пакете нет части " + name);
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(
      zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0), &zip_fclose);
  if (!f) return std::unexpected(name + ": " + zip_strerror(za));

  xmlSAXHandler sax{};
  // libxml2 calls the namespace-aware callbacks only when this magic value is set. Callbacks left
  // null are skipped, which is why no tree is built.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = &word_start;
  sax.endElementNs = &word_end;
  // Text, CDATA and blanks share one callback, so a text element holding a single space still
  // separates the words of neighbouring runs.
  sax.characters = &word_chars;
  sax.cdataBlock = &word_chars;
  sax.ignorableWhitespace = &word_chars;
  sax.internalSubset = &word_dtd;
  WordStream w;
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(
      xmlCreatePushParserCtxt(&sax, &w, nullptr, 0, name.c_str()), &xmlFreeParserCtxt);
  if (!ctxt) return std::unexpected(std::string("нет памяти для разбора XML"));
  w.ctxt = ctxt.get();
  // Room for the text up front (only address space until it is written): growing a string of
  // hundreds of MiB by doubling copies it again and again.
  zip_stat_t zst;
  zip_stat_init(&zst);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &zst) == 0 &&
      (zst.valid & ZIP_STAT_SIZE))
    w.out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(zst.size, MAX_DOCX_PART) / 2));
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

  // Asked before the general parse error, because stopping the parser makes xmlParseChunk fail too
  // and the real reason would be lost.
  auto stopped = [&]() -> std::optional<std::string> {
    if (w.saw_dtd) return name + ": DTD в части пакета не допускается";
    if (w.too_many) return name + ": больше " + std::to_string(MAX_DOCX_NODES) + " элементов";
    return std::nullopt;
  };
  std::unique_ptr<char[]> buf(new char[kWordPiece]);
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.get(), kWordPiece);
    if (n < 0) return std::unexpected(name + ": " + zip_file_strerror(f.get()));
    total += static_cast<std::uint64_t>(n);
    // Checked before the piece reaches the parser. With 256 KiB pieces, 1024 full ones make
    // exactly 256 MiB and pass; one more byte is refused.
    if (total > MAX_DOCX_PART)
      return std::unexpected(name + ": после распаковки больше " +
                             std::to_string(MAX_DOCX_PART >> 20) + " МиБ");
    // The end of the part is passed on as an empty final chunk, which makes the parser report a
    // document that was cut short. That is why the loop ends after this call and not before it.
    const int failed = xmlParseChunk(ctxt.get(), buf.get(), static_cast<int>(n), n == 0);
    if (auto why = stopped()) return std::unexpected(*why);
    if (failed != 0 || !ctxt->wellFormed)
      return std::unexpected(name + ": " + parser_message(ctxt.get()));
    if (n == 0) break;
  }
  // A missing body is not an error at this point: the text stays empty and read_doc_in answers
  // that the document has no text.
  if (!w.root_seen || !w.root_ok) return std::unexpected(name + ": нет элемента w:document");
  return std::move(w.out);
}

std::expected<std::string, std::string> docx_raw_text(const std::string& data) {
  auto za = open_zip(data);
  if (!za) return std::unexpected(za.error());
  return word_text(za->get(), main_part_name(za->get()));
}

// ---- PDF --------------------------------------------------------------------------------------

struct PdfText {
  std::string text;
  std::uint64_t pages = 0;
};

std::expected<PdfText, std::string> pdf_raw_text(const std::string& data) {
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, nullptr, &err);
  // g_bytes_new copied the data and poppler keeps its own reference, so this one can be dropped
  // whether or not the document opened.
  g_bytes_unref(bytes);
  if (!doc) {
    std::string message = err && err->message ? err->message : "неизвестная ошибка";
    if (err) g_error_free(err);
    return std::unexpected(NOT_PDF_TEXT + message);
  }
  PdfText out;
  int n = poppler_document_get_n_pages(doc);
  out.pages = n > 0 ? static_cast<std::uint64_t>(n) : 0;
  for (int i = 0; i < n; ++i) {
    PopplerPage* page = poppler_document_get_page(doc, i);
    // One page that does not open fails the whole document, so the caller does not take partial
    // text for the full one. The message counts pages from 1.
    if (!page) {
      g_object_unref(doc);
      return std::unexpected(PDF_FAILED_TEXT +
                             ("страница " + std::to_string(i + 1) + " не открылась"));
    }
    if (gchar* t = poppler_page_get_text(page)) {
      out.text += t;
      g_free(t);
    }
    // Keeps the last word of a page apart from the first word of the next. A PDF without a text
    // layer ends up as line breaks alone, which normalise reduces to nothing.
    out.text += '\n';
    g_object_unref(page);
  }
  g_object_unref(doc);
  return out;
}

}  // namespace

// Works line by line and writes straight into the result. For "  a \t b\n\n\n c" the first line
// gives "a b" and a break, the first empty line adds one more break, the second adds none, and "c"
// follows: "a b\n\nc" after the final trim.
std::string normalise(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool prev_empty = true;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < raw.size()) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (line.empty()) {
      if (!out.empty() && !prev_empty) out += '\n';
      prev_empty = true;
    } else {
      // Runs between blanks are copied whole; a run of blanks before one becomes one blank.
      bool gap = false, in_run = false;
      std::int32_t i = 0, n = static_cast<std::int32_t>(line.size()), run = 0;
      while (i < n) {
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(line.data(), i, n, c);
        // Ill-formed bytes have a negative c and count as part of a run, so they are copied
        // unchanged.
        if (c >= 0 && text::is_unicode_space(static_cast<char32_t>(c))) {
          if (in_run) out.append(line.data() + run, static_cast<std::size_t>(at - run));
          in_run = false;
          gap = true;
        } else if (!in_run) {
          if (gap) out += ' ';
          gap = false;
          in_run = true;
          run = at;
        }
      }
      if (in_run) out.append(line.data() + run, static_cast<std::size_t>(n - run));
      out += '\n';
      prev_empty = false;
    }
    if (end == raw.size()) break;
    start = end + 1;
  }
  return std::string(text::trim_unicode(out));
}

std::expected<DocText, std::string> read_doc_in(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext) return std::unexpected(std::string(NO_EXT_TEXT));
  DocText doc;
  std::string raw;
  if (*ext == "docx") {
    auto data = read_whole(path);
    if (!data) return std::unexpected(READ_FAILED_TEXT + data.error());
    auto text = docx_raw_text(*data);
    if (!text) return std::unexpected(WORD_FAILED_TEXT + text.error());
    raw = std::move(*text);
    doc.kind = "docx";
  } else if (*ext == "pdf") {
    auto data = read_whole(path);
    if (!data) return std::unexpected(READ_FAILED_TEXT + data.error());
    auto text = pdf_raw_text(*data);
    if (!text) return std::unexpected(text.error());
    raw = std::move(text->text);
    doc.pages = text->pages;
    doc.kind = "pdf";
  } else if (*ext == "doc") {
    // Gets a message of its own because the user can act on it by saving the file as .docx.
    return std::unexpected(std::string(OLD_DOC_TEXT));
  } else {
    return std::unexpected("Формат ." + *ext + " не поддержан: нужен PDF или .docx.");
  }
  doc.text = normalise(raw);
  // Tested on the tidied text, so a file of blanks or punctuation is refused. This keeps DocText's
  // promise that the text holds a letter or a digit. For a PDF the likely cause is a scan, hence
  // the different message.
  if (!has_letter_or_digit(doc.text))
    return std::unexpected(std::string(doc.kind == "pdf" ? SCAN_TEXT : EMPTY_DOCX_TEXT));
  doc.chars = text::char_count(doc.text);
  return doc;
}

std::expected<std::string, MemberError> zip_member_in(const fs::path& path,
                                                      const std::string& member,
                                                      std::uint64_t cap) {
  using Kind = MemberError::Kind;
  auto opened = storage::open_regular(path);
  if (!opened) return std::unexpected(MemberError{Kind::Open, storage::os_error(opened.error())});
  // Closing a stream also closes its descriptor, so the stream is given a duplicate and the one
  // inside opened is left alone.
  const int fd = ::dup(opened->fd());
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (!file) {
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(MemberError{Kind::Open, storage::os_error(err)});
  }
  // Only the directory and the member are read, not the whole archive.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(file, 0, -1, &err);
  // Once created, the source owns the stream and closes it; only a failed creation leaves that to
  // this function.
  if (!src) std::fclose(file);
  auto za = open_zip_from(src, err);
  if (!za) return std::unexpected(MemberError{Kind::NotZip, za.error()});
  // The exact name, nothing looser.
  return read_part(za->get(), member, cap, 0);
}

std::expected<json, std::string> read_document(std::string path) {
  if (!exportfs::page_path_ok(path))
    return std::unexpected(std::string(exportfs::PATH_REFUSED_TEXT));
  std::expected<DocText, std::string> doc;
  // Exceptions, such as running out of memory on a large file, become an ordinary error text
  // instead of leaving the command.
  try {
    doc = read_doc_in(path);
  } catch (const std::exception& e) {
    return std::unexpected(TASK_FAILED_TEXT + std::string(e.what()));
  }
  if (!doc) return std::unexpected(doc.error());
  json out = json::object();
  out["text"] = std::move(doc->text);
  out["chars"] = doc->chars;
  out["kind"] = std::move(doc->kind);
  out["pages"] = doc->pages;
  return out;
}

}  // namespace docread

// ---- Colour-profile probe -----------------------------------------------------------------------

namespace image_color_profile {
namespace {

// A short read counts as failure, whether the file ended or the read went wrong.
bool read_exact(std::FILE* f, unsigned char* buf, std::size_t n) {
  return std::fread(buf, 1, n, f) == n;
}
// Seeking past the end succeeds, so a truncated file is noticed by the next read and not here.
bool skip(std::FILE* f, std::int64_t n) {
  return ::fseeko(f, static_cast<off_t>(n), SEEK_CUR) == 0;
}

// Big-endian, as PNG stores its lengths: 00 00 00 0D gives 13. The casts come before the shifts
// because a top byte of 0x80 or more would not fit a signed int.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}

}  // namespace

std::optional<bool> png(std::FILE* f) {
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  unsigned char sig[8];
  if (!read_exact(f, sig, 8)) return std::nullopt;
  if (std::memcmp(sig, kSig, 8) != 0) return false;
  bool gamma = false, chroma = false;
  for (;;) {
    unsigned char hdr[8];
    // A file that ends between chunks is judged by what was seen so far.
    if (!read_exact(f, hdr, 8)) break;
    std::uint32_t len = be32(hdr);
    std::string_view type(reinterpret_cast<const char*>(hdr + 4), 4);
    // An ICC profile or an sRGB chunk settles the answer at once. Gamma and chromaticity are
    // merely remembered, because an sRGB chunk further on would overrule them.
    if (type == "iCCP") return true;
    if (type == "sRGB") return false;
    // PNG requires colour chunks to come before the image data, so nothing after this point
    // matters.
    if (type == "IDAT" || type == "IEND") break;
    if (type == "cHRM") chroma = true;
    if (type == "gAMA") gamma = true;
    // The header is already read, leaving the data and a 4-byte checksum: a gAMA chunk of length 4
    // skips 8. The sum is 64-bit so that a length near the 32-bit limit cannot wrap.
    if (!skip(f, std::int64_t(len) + 4)) return std::nullopt;
  }
  return gamma || chroma;
}

std::optional<bool> jpeg(std::FILE* f) {
  unsigned char soi[2];
  if (!read_exact(f, soi, 2)) return std::nullopt;
  if (soi[0] != 0xFF || soi[1] != 0xD8) return false;
  for (;;) {
    unsigned char m[2];
    if (!read_exact(f, m, 2)) return false;
    if (m[0] != 0xFF) return false;
    // End of image or start of scan: the header segments are over and no profile was found.
    if (m[1] == 0xD9 || m[1] == 0xDA) return false;
    // These markers stand alone with no length field, so the next marker follows directly.
    if (m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD7)) continue;
    unsigned char l[2];
    if (!read_exact(f, l, 2)) return std::nullopt;
    std::int64_t len = (std::int64_t(l[0]) << 8) | l[1];
    // The stored length includes its own two bytes, so 14 is the least that can hold them and the
    // 12-byte identifier. Once the identifier is read, len - 14 bytes remain; segments of other
    // kinds skip len - 2.
    if (m[1] == 0xE2 && len >= 14) {
      unsigned char id[12];
      if (!read_exact(f, id, 12)) return std::nullopt;
      if (std::memcmp(id, "ICC_PROFILE\0", 12) == 0) return true;
      if (!skip(f, len - 14)) return std::nullopt;
    } else if (!skip(f, len - 2)) {
      return std::nullopt;
    }
  }
}

// The 21 bytes reach to the flags of the extended header: RIFF, size, WEBP, VP8X, chunk size, then
// the flag byte at offset 20, where 0x20 marks an ICC profile. Files without a VP8X chunk answer
// false.
std::optional<bool> webp(std::FILE* f) {
  unsigned char h[21];
  if (!read_exact(f, h, 21)) return std::nullopt;
  return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0 &&
         std::memcmp(h + 12, "VP8X", 4) == 0 && (h[20] & 0x20) != 0;
}

bool image_color_profile(std::string path) {
  if (!exportfs::page_path_ok(path)) return false;
  // Through the one reader, so that a pipe or a device never holds the call.
  auto opened = storage::open_regular(path);
  if (!opened) return false;
  const int fd = ::dup(opened->fd());
  if (fd < 0) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(fd, "rb"), &std::fclose);
  if (!f) {
    ::close(fd);
    return false;
  }
  // Has to come before the first read, as the C library requires.
  std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  unsigned char head[4];
  if (!read_exact(f.get(), head, 4)) return false;
  // The probes check the signature themselves and expect the stream at its start.
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
  std::optional<bool> answer = false;
  if (std::memcmp(head, "RIFF", 4) == 0)
    answer = webp(f.get());
  else if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G')
    answer = png(f.get());
  else if (head[0] == 0xFF && head[1] == 0xD8)
    answer = jpeg(f.get());
  // A probe that could not read far enough gives no value, which is reported as no profile.
  return answer.value_or(false);
}

}  // namespace image_color_profile
