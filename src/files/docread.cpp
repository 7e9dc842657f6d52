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

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "src/files/exportfs.h"
#include "src/core/text.h"
#include "src/store/storage.h"

namespace docread {
namespace {

namespace fs = std::filesystem;

constexpr const char* W_MAIN = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* W_STRICT = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr const char* REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = storage::read_bytes(path);
  if (!bytes) return std::unexpected(storage::os_error(bytes.error()));
  return std::move(*bytes);
}

// The text after the last dot of the file name, unless the dot starts the name.
std::optional<std::string> extension_of(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || !text::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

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

std::uint64_t count_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// ---- Word -------------------------------------------------------------------------------------

bool is_w(const xmlNode* node, const char* local) {
  if (node->type != XML_ELEMENT_NODE || !node->ns || !node->ns->href) return false;
  const char* href = reinterpret_cast<const char*>(node->ns->href);
  if (std::strcmp(href, W_MAIN) != 0 && std::strcmp(href, W_STRICT) != 0) return false;
  return std::strcmp(reinterpret_cast<const char*>(node->name), local) == 0;
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

thread_local bool g_saw_dtd = false;

// A package part never needs a DTD: one is refused as soon as it starts, so no entity is ever
// declared, let alone expanded or fetched.
void refuse_dtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  g_saw_dtd = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

std::expected<XmlDoc, std::string> parse_xml(std::string_view bytes, const char* name) {
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(xmlNewParserCtxt(),
                                                                  &xmlFreeParserCtxt);
  if (!ctxt) return std::unexpected(std::string("нет памяти для разбора XML"));
  ctxt->sax->internalSubset = &refuse_dtd;
  g_saw_dtd = false;
  xmlDoc* doc =
      xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), name, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  XmlDoc owned(doc);
  if (g_saw_dtd) return std::unexpected(std::string(name) + ": DTD в части пакета не допускается");
  if (!owned) {
    std::string message = "неверный XML";
    if (const xmlError* e = xmlCtxtGetLastError(ctxt.get()); e && e->message) {
      message = e->message;
      while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    }
    return std::unexpected(std::string(name) + ": " + message);
  }
  return owned;
}

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;

std::expected<Zip, std::string> open_zip(const std::string& data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return std::unexpected(text);
  }
  zip_error_fini(&err);
  return Zip(za);
}

// One part unpacked, refused once it grows past the cap whatever its header claims.
std::expected<std::string, std::string> read_part(zip_t* za, const std::string& name,
                                                  std::uint64_t cap) {
  zip_int64_t idx = zip_name_locate(za, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return std::unexpected("в пакете нет части " + name);
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
  if (!f) return std::unexpected(name + ": " + zip_strerror(za));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string text = name + ": " + zip_file_strerror(f);
      zip_fclose(f);
      return std::unexpected(text);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > cap) {
      zip_fclose(f);
      return std::unexpected(name + ": после распаковки больше " + std::to_string(cap >> 20) +
                             " МиБ");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// The main document part named by the package relationships, else the usual place.
std::string main_part_name(zip_t* za) {
  const std::string fallback = "word/document.xml";
  auto rels = read_part(za, "_rels/.rels", 1 << 20);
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
    xmlFree(type);
    xmlFree(target);
    const std::string suffix = "/officeDocument";
    if (t.size() > suffix.size() &&
        t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0 && !tg.empty()) {
      while (!tg.empty() && tg.front() == '/') tg.erase(0, 1);
      return tg;
    }
  }
  return fallback;
}

std::expected<std::string, std::string> docx_raw_text(const std::string& data) {
  auto za = open_zip(data);
  if (!za) return std::unexpected(za.error());
  std::string part = main_part_name(za->get());
  auto xml = read_part(za->get(), part, MAX_DOCX_PART);
  if (!xml) return std::unexpected(xml.error());
  if (xml->size() > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(part + ": слишком большая часть");
  auto doc = parse_xml(*xml, part.c_str());
  if (!doc) return std::unexpected(doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!root || !is_w(root, "document")) return std::unexpected(part + ": нет элемента w:document");
  std::string out;
  for (xmlNode* body = root->children; body; body = body->next) {
    if (!is_w(body, "body")) continue;
    for (xmlNode* n = body->children; n; n = n->next) {
      if (is_w(n, "p")) {
        paragraph_text(n, out);
      } else if (is_w(n, "tbl")) {
        for (xmlNode* row = n->children; row; row = row->next) {
          if (!is_w(row, "tr")) continue;
          for (xmlNode* cell = row->children; cell; cell = cell->next) {
            if (!is_w(cell, "tc")) continue;
            for (xmlNode* p = cell->children; p; p = p->next)
              if (is_w(p, "p")) paragraph_text(p, out);
          }
        }
      }
    }
    break;
  }
  return out;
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
    if (!page) {
      g_object_unref(doc);
      return std::unexpected(PDF_FAILED_TEXT +
                             ("страница " + std::to_string(i + 1) + " не открылась"));
    }
    if (gchar* t = poppler_page_get_text(page)) {
      out.text += t;
      g_free(t);
    }
    out.text += '\n';
    g_object_unref(page);
  }
  g_object_unref(doc);
  return out;
}

}  // namespace

void paragraph_text(const _xmlNode* paragraph, std::string& out) {
  std::string piece;
  for (const xmlNode* run = paragraph->children; run; run = run->next) {
    if (!is_w(run, "r")) continue;
    for (const xmlNode* c = run->children; c; c = c->next) {
      if (is_w(c, "t")) {
        if (xmlChar* content = xmlNodeGetContent(c)) {
          piece += reinterpret_cast<const char*>(content);
          xmlFree(content);
        }
      } else if (is_w(c, "tab")) {
        piece += ' ';
      } else if (is_w(c, "br")) {
        piece += '\n';
      }
    }
  }
  out += piece;
  out += '\n';
}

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
      bool gap = false;
      std::int32_t i = 0, n = static_cast<std::int32_t>(line.size());
      while (i < n) {
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(line.data(), i, n, c);
        if (c >= 0 && text::is_unicode_space(static_cast<char32_t>(c))) {
          gap = true;
          continue;
        }
        if (gap) out += ' ';
        gap = false;
        out.append(line.data() + at, static_cast<std::size_t>(i - at));
      }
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
    return std::unexpected(std::string(OLD_DOC_TEXT));
  } else {
    return std::unexpected("Формат ." + *ext + " не поддержан: нужен PDF или .docx.");
  }
  doc.text = normalise(raw);
  if (!has_letter_or_digit(doc.text))
    return std::unexpected(std::string(doc.kind == "pdf" ? SCAN_TEXT : EMPTY_DOCX_TEXT));
  doc.chars = count_chars(doc.text);
  return doc;
}

std::expected<json, std::string> read_document(std::string path) {
  if (!exportfs::page_path_ok(path))
    return std::unexpected(std::string(exportfs::PATH_REFUSED_TEXT));
  std::expected<DocText, std::string> doc;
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

bool read_exact(std::FILE* f, unsigned char* buf, std::size_t n) {
  return std::fread(buf, 1, n, f) == n;
}
bool skip(std::FILE* f, std::int64_t n) {
  return ::fseeko(f, static_cast<off_t>(n), SEEK_CUR) == 0;
}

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
    if (!read_exact(f, hdr, 8)) break;
    std::uint32_t len = be32(hdr);
    std::string_view type(reinterpret_cast<const char*>(hdr + 4), 4);
    if (type == "iCCP") return true;
    if (type == "sRGB") return false;
    if (type == "IDAT" || type == "IEND") break;
    if (type == "cHRM") chroma = true;
    if (type == "gAMA") gamma = true;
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
    if (m[1] == 0xD9 || m[1] == 0xDA) return false;
    if (m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD7)) continue;
    unsigned char l[2];
    if (!read_exact(f, l, 2)) return std::nullopt;
    std::int64_t len = (std::int64_t(l[0]) << 8) | l[1];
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

std::optional<bool> webp(std::FILE* f) {
  unsigned char h[21];
  if (!read_exact(f, h, 21)) return std::nullopt;
  return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0 &&
         std::memcmp(h + 12, "VP8X", 4) == 0 && (h[20] & 0x20) != 0;
}

bool image_color_profile(std::string path) {
  if (!exportfs::page_path_ok(path)) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  unsigned char head[4];
  if (!read_exact(f.get(), head, 4)) return false;
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
  std::optional<bool> answer = false;
  if (std::memcmp(head, "RIFF", 4) == 0)
    answer = webp(f.get());
  else if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G')
    answer = png(f.get());
  else if (head[0] == 0xFF && head[1] == 0xD8)
    answer = jpeg(f.get());
  return answer.value_or(false);
}

}  // namespace image_color_profile
