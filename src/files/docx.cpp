/*
 * Turns a title and a flat list of rows into the bytes of a DOCX package and writes them to a
 * path. build_package makes one pass over the rows, growing the body XML and a list of decoded
 * pictures side by side; the content types, relationships and media entries are then derived from
 * that list. A picture's number ties these parts together, so it must be set before any XML is
 * made from it. pack zips the finished parts in memory, and docx_write touches the disk only once
 * the whole package exists.
 */
#include "src/files/docx.h"

#include <zip.h>

#include <memory>

#include "src/files/exportfs.h"
#include "src/core/text.h"
#include "src/store/storage.h"

namespace docx {
namespace {

constexpr const char* DECL = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr const char* CT_NS = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* OFFICE_DOC_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr const char* IMAGE_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* WP_NS =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr const char* A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* PIC_NS = "http://schemas.openxmlformats.org/drawingml/2006/picture";

// Every picture is laid out 6 by 4 inches, whatever its own size.
constexpr std::uint64_t PICTURE_CX = 5486400;
// Both sizes are in EMU, 914400 to the inch: 6 * 914400 = 5486400 and 4 * 914400 = 3657600.
constexpr std::uint64_t PICTURE_CY = 3657600;

struct Picture {
  // Counted from 1 in document order; 0 means not numbered yet. It names the media file, the
  // relationship and the drawing id.
  std::size_t n = 0;
  std::string ext;
  std::vector<std::uint8_t> bytes;
  // Used by both the relationship list and the drawing's r:embed, which must match exactly.
  // Picture 1 is rId101.
  std::string rel_id() const { return "rId" + std::to_string(n + 100); }
};

// Title and captions of nothing but whitespace are left out through this test, so they add no
// blank paragraph.
bool has_visible(std::string_view s) {
  return !text::trim_unicode(s).empty();
}

std::string heading_style(std::uint32_t level) {
  // Levels are clamped to 1..4: 0, the default of a row without a level, gives Heading1, and 7
  // gives Heading4.
  std::uint32_t n = level == 0 ? 1 : (level > 4 ? 4 : level);
  return "Heading" + std::to_string(n);
}

// A data URL's picture, or nothing when it cannot be read.
std::optional<Picture> decode_picture(const std::string& data) {
  if (data.size() < 5 || data.compare(0, 5, "data:") != 0) return std::nullopt;
  std::string_view rest = std::string_view(data).substr(5);
  // For "data:image/png;base64,AAAA" the rest starts at "image/png", the mark is at 9, and the
  // payload begins at 9 + 8 = 17, since ";base64," is 8 characters long. A data URL without that
  // marker is refused.
  std::size_t mark = rest.find(";base64,");
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view media = rest.substr(0, mark);
  auto bytes = exportfs::base64_decode(rest.substr(mark + 8));
  if (!bytes) return std::nullopt;
  Picture p;
  // The extension ends up as jpg, gif or png, the three that content_types can declare; a new one
  // here needs a matching Default there. Both jpeg spellings map to one extension.
  if (media.find("jpeg") != std::string_view::npos || media.find("jpg") != std::string_view::npos)
    p.ext = "jpg";
  else if (media.find("gif") != std::string_view::npos)
    p.ext = "gif";
  else
    p.ext = "png";
  p.bytes = std::move(*bytes);
  return p;
}

// One paragraph holding one inline drawing. p.n must already be set, because the ids and the
// relationship name come from it. The prefixes w, wp and r are declared on the root element by
// document(); a and pic are declared here.
std::string picture_para(const Picture& p) {
  const std::string n = std::to_string(p.n);
  const std::string cx = std::to_string(PICTURE_CX), cy = std::to_string(PICTURE_CY);
  std::string s;
  s += R"(<w:p><w:r><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0">)";
  s += R"(<wp:extent cx=")" + cx + R"(" cy=")" + cy + R"("/>)";
  s += R"(<wp:docPr id=")" + n + R"(" name="Picture )" + n + R"("/>)";
  s += R"(<a:graphic xmlns:a=")" + std::string(A_NS) + R"(">)";
  s += R"(<a:graphicData uri=")" + std::string(PIC_NS) + R"(">)";
  s += R"(<pic:pic xmlns:pic=")" + std::string(PIC_NS) + R"(">)";
  s += R"(<pic:nvPicPr><pic:cNvPr id=")" + n + R"(" name="Picture )" + n +
       R"("/><pic:cNvPicPr/></pic:nvPicPr>)";
  s += R"(<pic:blipFill><a:blip r:embed=")" + p.rel_id() +
       R"("/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>)";
  // The same extent is given again for the shape itself; it should stay equal to wp:extent above,
  // or the picture and the space kept for it would differ.
  s += R"(<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx=")" + cx + R"(" cy=")" + cy +
       R"("/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>)";
  s += "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
  return s;
}

std::string content_types(const std::vector<Picture>& pictures) {
  // A linear search per extension, so each Default is written at most once however many pictures
  // share it; the package format does not allow an extension to be declared twice.
  auto uses = [&](const char* ext) {
    for (const auto& p : pictures)
      if (p.ext == ext) return true;
    return false;
  };
  std::string s = DECL;
  s += R"(<Types xmlns=")" + std::string(CT_NS) + R"(">)";
  s +=
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)";
  s += R"(<Default Extension="xml" ContentType="application/xml"/>)";
  if (uses("png")) s += R"(<Default Extension="png" ContentType="image/png"/>)";
  if (uses("jpg")) s += R"(<Default Extension="jpg" ContentType="image/jpeg"/>)";
  if (uses("gif")) s += R"(<Default Extension="gif" ContentType="image/gif"/>)";
  // The body needs an Override of its own, since the plain xml Default would describe it as
  // generic XML.
  s +=
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)";
  s += "</Types>";
  return s;
}

std::string package_rels() {
  std::string s = DECL;
  s += R"(<Relationships xmlns=")" + std::string(PKG_REL_NS) + R"(">)";
  // This is where a reader starts: the package-level relationship names word/document.xml as the
  // main part.
  s += R"(<Relationship Id="rId1" Type=")" + std::string(OFFICE_DOC_REL) +
       R"(" Target="word/document.xml"/>)";
  s += "</Relationships>";
  return s;
}

std::string document_rels(const std::vector<Picture>& pictures) {
  std::string s = DECL;
  s += R"(<Relationships xmlns=")" + std::string(PKG_REL_NS) + R"(">)";
  // Targets are relative to the word folder, so "media/image1.png" means the entry
  // word/media/image1.png that build_package adds. Number and extension must be put together the
  // same way in both places.
  for (const auto& p : pictures)
    s += R"(<Relationship Id=")" + p.rel_id() + R"(" Type=")" + IMAGE_REL +
         R"(" Target="media/image)" + std::to_string(p.n) + "." + p.ext + R"("/>)";
  s += "</Relationships>";
  return s;
}

// The body goes in as it stands, so it must already be escaped XML, as para and picture_para
// produce it.
std::string document(const std::string& body) {
  std::string s = DECL;
  s += R"(<w:document xmlns:w=")" + std::string(W_NS) + R"(" xmlns:r=")" + R_NS +
       R"(" xmlns:wp=")" + WP_NS + R"(">)";
  s += "<w:body>";
  s += body;
  // Sizes are in twentieths of a point: 11906 by 16838 is A4 portrait, and a margin of 1134 is
  // 56.7 points, about 2 cm. The section properties must be the last child of the body.
  s += R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)";
  s += R"(<w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134"/></w:sectPr>)";
  s += "</w:body></w:document>";
  return s;
}

struct Entry {
  std::string name;
  std::string bytes;
};

// Packs the entries into a zip held in memory: deflate at level 6, the earliest zip time.
std::expected<std::string, std::string> pack(const std::vector<Entry>& entries) {
  // This error object serves only until an archive exists; after that, errors are read from the
  // archive or the source.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) {
    // The text is copied before zip_error_fini, which may release the memory behind it.
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) {
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    // The archive takes over the source only when the open succeeds, so on failure it is still
    // ours to free.
    zip_source_free(out);
    return std::unexpected(text);
  }
  zip_error_fini(&err);
  // Closing the archive drops its reference to the source. The extra reference taken here keeps
  // the buffer alive to be read back afterwards, and the unique_ptr gives it up on every return
  // below.
  zip_source_keep(out);
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> keep(out, &zip_source_free);

  for (const auto& e : entries) {
    // The last argument 0 means libzip borrows the bytes, and it reads them only in zip_close. The
    // entries must therefore stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    if (!src) {
      std::string text = zip_error_text(za);
      zip_discard(za);
      return std::unexpected(text);
    }
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, 0);
    if (idx < 0) {
      // A source belongs to the archive only once zip_file_add succeeds, so a failed add leaves it
      // to be freed here.
      zip_source_free(src);
      std::string text = zip_error_text(za);
      zip_discard(za);
      return std::unexpected(text);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // The DOS date packs years since 1980, month and day: 0x0021 is 0 * 512 + 1 * 32 + 1, or 1
    // January 1980. A fixed time keeps the moment of export out of the bytes.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(za, i, 0, 0x0021, 0) != 0) {
      std::string text = zip_error_text(za);
      zip_discard(za);
      return std::unexpected(text);
    }
  }
  // Compression and writing happen here, so most failures show up at this point. A failed close
  // leaves the archive open, hence the discard; a successful one has already freed it.
  if (zip_close(za) != 0) {
    std::string text = zip_error_text(za);
    zip_discard(za);
    return std::unexpected(text);
  }

  // The finished zip now sits in the kept source; its size is asked for first so that one read can
  // fetch it whole.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0)
    return std::unexpected(zip_error_text(zip_source_error(out)));
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  zip_int64_t got = bytes.empty() ? 0 : zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  // A short read counts as a failure too, so a cut-off package is never returned.
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
    return std::unexpected(zip_error_text(zip_source_error(out)));
  return bytes;
}

}  // namespace

// Only the text is escaped. The style goes into the attribute as given, so callers must pass a
// plain style name. For example, "a<b" is written as "a&lt;b".
std::string para(std::string_view style, std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        escaped += "&amp;";
        continue;
      case '<':
        escaped += "&lt;";
        continue;
      case '>':
        escaped += "&gt;";
        continue;
      case '"':
        escaped += "&quot;";
        continue;
      case '\'':
        escaped += "&apos;";
        continue;
      default:
        break;
    }
    // XML 1.0 allows only tab, line feed and carriage return below 0x20; one other control byte
    // would make the whole document unreadable. Bytes from 0x80 up pass through, which keeps UTF-8
    // sequences intact.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF are not XML characters either; Word refuses a file holding them.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
         static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      // In UTF-8 these two are EF BF BE and EF BF BF. Skipping two here and one in the loop header
      // drops all three bytes; the length check keeps a sequence cut short at the end from being
      // read past.
      i += 2;
      continue;
    }
    escaped += static_cast<char>(c);
  }
  std::string s = R"(<w:p><w:pPr><w:pStyle w:val=")";
  s += style;
  s += R"("/></w:pPr><w:r><w:t xml:space="preserve">)";
  s += escaped;
  s += "</w:t></w:r></w:p>";
  return s;
}

// Two overloads because libzip keeps errors in two places: a separate object before an archive is
// open, and the archive itself afterwards. Both return a copy, which outlives the object it came
// from.
std::string zip_error_text(zip_error* error) {
  return zip_error_strerror(error);
}
std::string zip_error_text(zip* archive) {
  return zip_strerror(archive);
}

std::expected<std::string, std::string> build_package(const DocxDoc& doc) {
  std::string body;
  std::vector<Picture> pictures;
  if (has_visible(doc.title)) body += para("Title", doc.title);
  for (const auto& row : doc.rows) {
    if (row.kind == "h") {
      body += para(heading_style(row.level), row.text);
    } else if (row.kind == "li") {
      body += para(row.ordered ? "ListNumber" : "ListParagraph", row.text);
    } else if (row.kind == "img") {
      auto pic = decode_picture(row.data);
      if (!pic) {
        // The row still leaves a visible trace in the text, while its caption is skipped and no
        // picture number is used up.
        body += para("Normal", BAD_PICTURE_TEXT);
        continue;
      }
      // Numbering counts decoded pictures only, so it has no gaps: in a good, bad, good sequence
      // the last one is picture 2.
      pic->n = pictures.size() + 1;
      body += picture_para(*pic);
      if (has_visible(row.text)) body += para("Caption", row.text);
      // The move comes last, since it empties the picture that picture_para has just read.
      pictures.push_back(std::move(*pic));
    } else if (row.kind == "code") {
      body += para("HTMLPreformatted", row.text);
    } else if (row.kind == "quote") {
      body += para("Quote", row.text);
    } else {
      // An unknown kind is not an error; its text is kept as a normal paragraph.
      body += para("Normal", row.text);
    }
  }

  std::vector<Entry> entries;
  // The list of pictures is complete by now, which the content types and relationships depend on.
  entries.push_back({"[Content_Types].xml", content_types(pictures)});
  entries.push_back({"_rels/.rels", package_rels()});
  entries.push_back({"word/_rels/document.xml.rels", document_rels(pictures)});
  entries.push_back({"word/document.xml", document(body)});
  for (auto& p : pictures)
    entries.push_back({"word/media/image" + std::to_string(p.n) + "." + p.ext,
                       std::string(p.bytes.begin(), p.bytes.end())});
  return pack(entries);
}

std::expected<void, std::string> docx_write(std::string path, DocxDoc doc) {
  // The path is checked before any picture is decoded, so a refused one costs no work.
  if (!exportfs::page_path_ok(path))
    return std::unexpected(std::string(exportfs::PATH_REFUSED_TEXT));
  // A failed build returns before the write, leaving a file already at the path as it was.
  auto bytes = build_package(doc);
  if (!bytes) return std::unexpected(bytes.error());
  return storage::atomic_write(path, *bytes, {}, storage::Rights::Shared);
}

}  // namespace docx
