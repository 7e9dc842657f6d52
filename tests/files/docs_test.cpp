/*
 * Feeds hand-built files to the document reader, the colour-profile probe and the .docx writer,
 * and compares their answers with fixed texts and flags. Small builders assemble the input from
 * parts: one group nests Word markup and packs it into a zip, another lays out PNG, JPEG and WebP
 * headers byte by byte. The tests write the result into a temporary folder of their own and pass
 * its path to the code under test. The writer is checked on its paragraph markup, through the
 * app's command, and by reading a written package back with the reader.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "src/files/docread.h"
#include "src/files/docx.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TestApp;
using json = jsonx::json;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be read as soon as this returns.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A .docx of the given parts, packed with libzip.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  // ZIP_TRUNCATE discards an archive already at the path. Loops below write the same file name
  // again and again, and parts of an earlier case must not stay in it.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // A failed ASSERT returns from this helper only, which is why it has to be void; the test that
  // called it goes on with the failure recorded.
  ASSERT_NE(za, nullptr);
  for (const auto& [name, bytes] : parts) {
    // The last argument 0 leaves the bytes with the caller: libzip neither copies nor frees them.
    // It reads them during zip_close, so the parts must live until then.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, 0), 0);
  }
  // Adding a part only queues it; the archive is written here, so this is where an output error
  // shows up.
  ASSERT_EQ(zip_close(za), 0);
}

constexpr const char* W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The body is inserted as it stands, without escaping, so callers pass finished markup and write
// an ampersand as its entity.
std::string document_xml(const std::string& body) {
  return std::string(
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w=")") +
         W +
         R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)" +
         body + "</w:body></w:document>";
}

void write_docx(const fs::path& path, const std::string& body) {
  write_zip(path, {{"word/document.xml", document_xml(body)}});
}

std::string p(const std::string& runs) {
  return "<w:p>" + runs + "</w:p>";
}
std::string r(const std::string& inner) {
  return "<w:r>" + inner + "</w:r>";
}
// The attribute asks for blanks to be kept, so the blank handling seen in the results is the
// reader's own. The text is not escaped here.
std::string t(const std::string& text) {
  return "<w:t xml:space=\"preserve\">" + text + "</w:t>";
}

TEST(Normalise, TidiesWhiteSpaceAndEmptyLines) {
  struct Case {
    const char* raw;
    const char* tidy;
  };
  // A line holding only blanks counts as empty, and a run of empty lines shrinks to one: the three
  // between A and B become a single one, while those at both ends go.
  for (const Case& c : std::initializer_list<Case>{
           {"  a \t  b  \n", "a b"},
           {"\n\n\nA\n\n\n\nB\n\n", "A\n\nB"},
           {"A\r\nB\r\n", "A\nB"},
           {"x\u00a0\u2003y\u3000", "x y"},
           {" \t\n \n", ""},
           {"one\n \t \ntwo\nthree", "one\n\ntwo\nthree"},
       })
    EXPECT_EQ(docread::normalise(c.raw), c.tidy) << c.raw;
}

TEST(ReadDoc, ChoosesTheReaderByExtension) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* error;
  };
  // The extension is lower-cased in the message, so Scan.TIFF is reported as .tiff. A name that is
  // only ".docx" and one that ends in a dot both count as having no extension.
  for (const Case& c : std::initializer_list<Case>{
           {"notes.txt", "Формат .txt не поддержан: нужен PDF или .docx."},
           {"Scan.TIFF", "Формат .tiff не поддержан: нужен PDF или .docx."},
           {"old.doc", docread::OLD_DOC_TEXT},
           {"README", docread::NO_EXT_TEXT},
           {".docx", docread::NO_EXT_TEXT},
           {"report.", docread::NO_EXT_TEXT},
       }) {
    // The content is the same for each name, so the differing errors can come from the name alone.
    put(tmp.path() / c.name, "whatever");
    auto got = docread::read_doc_in(tmp.path() / c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  // A .docx name passes the choice by extension, so this error comes from opening the file.
  auto missing = docread::read_doc_in(tmp.path() / "gone.docx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "файл не прочитался: No such file or directory (os error 2)");
}

TEST(ReadDoc, WordBodies) {
  TempDir tmp;
  struct Case {
    std::string body;
    std::optional<std::string> text;  // nullopt: no text
  };
  // A tab element becomes a blank and a break a new line. Text of a nested table, of a hyperlink
  // and of a deletion is left out. A body with nothing but punctuation counts as having no text,
  // while a single digit is enough.
  const std::vector<Case> cases = {
      {p(r(t("Hello") + "<w:tab/>" + t("World"))), "Hello World"},
      {p(r(t("up")) + r("<w:br/>") + r(t("down"))), "up\ndown"},
      {p(r(t("A"))) + p("") + p("") + p(r(t("B"))), "A\n\nB"},
      {"<w:tbl><w:tr><w:tc>" + p(r(t("x"))) + "</w:tc><w:tc>" + p(r(t("y"))) +
           "<w:tbl><w:tr><w:tc>" + p(r(t("nested"))) +
           "</w:tc></w:tr></w:tbl></w:tc></w:tr></w:tbl>",
       "x\ny"},
      {p("<w:hyperlink>" + r(t("link")) + "</w:hyperlink>"), std::nullopt},
      {p(r("<w:delText>gone</w:delText>")) + p(r(t(" .,\t!"))), std::nullopt},
      {p(r(t("7"))), "7"},
      {p(r(t("  spaced   out  "))) + p(r(t("Ёлка &amp; «ёж»"))), "spaced out\nЁлка & «ёж»"},
  };
  for (const Case& c : cases) {
    // The upper-case extension also shows that the reader is chosen without regard to letter case.
    fs::path f = tmp.path() / "Report.DOCX";
    write_docx(f, c.body);
    auto got = docread::read_doc_in(f);
    if (!c.text) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error(), docread::EMPTY_DOCX_TEXT);
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    EXPECT_EQ(got->text, *c.text);
    EXPECT_EQ(got->kind, "docx");
    EXPECT_EQ(got->pages, 0u);
  }
  write_docx(tmp.path() / "c.docx", p(r(t("Hello") + "<w:tab/>" + t("Мир"))));
  auto counted = docread::read_doc_in(tmp.path() / "c.docx");
  ASSERT_TRUE(counted);
  // Characters are counted, not bytes: 5 + 1 + 3 = 9, where the UTF-8 text takes 12 bytes.
  EXPECT_EQ(counted->chars, 9u);
}

TEST(ReadDoc, MainPartFollowsThePackageRelationships) {
  TempDir tmp;
  fs::path f = tmp.path() / "moved.docx";
  // The relationship target starts with a slash and the zip entry does not, so the reader has to
  // match the two forms. The part at the usual place is there to show that it is not preferred.
  write_zip(
      f,
      {{"_rels/.rels",
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/doc/main.xml"/></Relationships>)"},
       {"doc/main.xml", document_xml(p(r(t("elsewhere"))))},
       {"word/document.xml", document_xml(p(r(t("decoy"))))}});
  auto got = docread::read_doc_in(f);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "elsewhere");
}

TEST(ReadDoc, HostileWordFilesFailCleanly) {
  TempDir tmp;
  // Each level repeats the one below ten times, so the single reference would grow to 10 * 10 * 10
  // = 1000 letters. The expected error names the DTD.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><w:document xmlns:w=")" +
      std::string(W) + R"("><w:body><w:p><w:r><w:t>&c;</w:t></w:r></w:p></w:body></w:document>)";
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY x SYSTEM "file:///etc/hostname">]><w:document xmlns:w=")" +
      std::string(W) + R"("><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>)";
  struct Case {
    std::vector<std::pair<std::string, std::string>> parts;
    // Only the beginning of the message is fixed; what follows may be the parser's own wording.
    std::string starts;
  };
  const std::vector<Case> cases = {
      {{{"word/document.xml", laughs}}, "Word не разобрался: word/document.xml: DTD"},
      {{{"word/document.xml", external}}, "Word не разобрался: word/document.xml: DTD"},
      {{{"word/document.xml", "<w:document"}}, "Word не разобрался: word/document.xml: "},
      {{{"word/other.xml", "<x/>"}}, "Word не разобрался: в пакете нет части word/document.xml"},
  };
  for (const Case& c : cases) {
    fs::path f = tmp.path() / "bad.docx";
    write_zip(f, c.parts);
    auto got = docread::read_doc_in(f);
    ASSERT_FALSE(got) << c.starts;
    EXPECT_EQ(got.error().rfind(c.starts, 0), 0u) << got.error();
  }
  // It begins with a zip signature but holds no archive, so the error must come from opening the
  // package.
  put(tmp.path() / "noise.docx", "PK\x03\x04 this is not a zip at all");
  auto noise = docread::read_doc_in(tmp.path() / "noise.docx");
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error().rfind("Word не разобрался: ", 0), 0u) << noise.error();
}

TEST(ReadDoc, PdfFromRandomBytes) {
  TempDir tmp;
  std::string bytes;
  // The formula gives the same bytes on each run, starting with 13 and staying below 251.
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919 + 13) % 251));
  put(tmp.path() / "x.pdf", bytes);
  auto got = docread::read_doc_in(tmp.path() / "x.pdf");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("это не похоже на PDF: ", 0), 0u) << got.error();
  // The message must go on after the prefix, so the reason for the failure is not lost.
  EXPECT_GT(got.error().size(), std::string("это не похоже на PDF: ").size());
}

// ---- Colour-profile probe -------------------------------------------------------------------

std::string be32(std::uint32_t v) {
  // Highest byte first, as PNG stores its lengths: 500 becomes 00 00 01 F4.
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The checksum is four filler bytes, so these cases hold only while the probe goes by length and
// type and does not verify checksums.
std::string chunk(const std::string& type, std::size_t len) {
  return be32(static_cast<std::uint32_t>(len)) + type + std::string(len, '\0') + "CRC!";
}
const std::string PNG_SIG = "\x89PNG\r\n\x1a\n";

// A JPEG segment length counts its own two bytes but not the marker: 14 bytes of data give 16,
// stored as 00 10.
std::string jpeg_segment(unsigned char marker, const std::string& data) {
  std::size_t len = data.size() + 2;
  return std::string{'\xff', char(marker), char(len >> 8), char(len & 0xff)} + data;
}
// The flags land at offset 20, after five fields of four bytes. Strings with zero bytes are given
// an explicit length, since a plain literal would end at the first zero.
std::string webp(unsigned char flags, const char* chunk_type = "VP8X") {
  return std::string("RIFF") + std::string("\x20\0\0\0", 4) + "WEBP" + chunk_type +
         std::string("\x0a\0\0\0", 4) + char(flags) + std::string(16, '\0');
}

TEST(ColorProfile, HeadersDecide) {
  TempDir tmp;
  const std::string ihdr = chunk("IHDR", 13), idat = chunk("IDAT", 20);
  const std::string app0 = jpeg_segment(0xE0, std::string("JFIF\0", 5) + std::string(9, '\0'));
  const std::string icc =
      jpeg_segment(0xE2, std::string("ICC_PROFILE\0", 12) + "\x01\x01" + std::string(40, 'p'));
  // Same marker as the profile segment but another identifier, so the marker alone must not
  // decide.
  const std::string fpxr = jpeg_segment(0xE2, std::string("FPXR\0", 5) + std::string(20, '\0'));
  const std::string sos = std::string("\xff\xda\x00\x08", 4) + std::string(6, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    bool answer;
  };
  // What stands before the image data decides. An sRGB chunk outweighs a later gAMA, and a gAMA
  // already seen still counts when the next chunk claims 500 bytes but the file ends after three.
  // The short WebP is cut at 20 bytes, just before its flags.
  const std::vector<Case> cases = {
      {"png iCCP", PNG_SIG + ihdr + chunk("iCCP", 30) + idat, true},
      {"png sRGB first", PNG_SIG + ihdr + chunk("sRGB", 1) + chunk("gAMA", 4) + idat, false},
      {"png gAMA", PNG_SIG + ihdr + chunk("gAMA", 4) + idat, true},
      {"png cHRM", PNG_SIG + ihdr + chunk("cHRM", 32) + idat, true},
      {"png plain", PNG_SIG + ihdr + idat + chunk("IEND", 0), false},
      {"png iCCP after data", PNG_SIG + ihdr + idat + chunk("iCCP", 30), false},
      {"png cut after gAMA", PNG_SIG + ihdr + chunk("gAMA", 4) + be32(500) + "tEXt" + "abc", true},
      {"png bad signature", "\x89PNG\r\n\x1a\x0b" + ihdr + chunk("iCCP", 3), false},
      {"jpeg icc", "\xff\xd8" + app0 + icc + sos, true},
      {"jpeg fpxr", "\xff\xd8" + app0 + fpxr + sos, false},
      {"jpeg plain", "\xff\xd8" + app0 + sos, false},
      {"jpeg icc after scan", "\xff\xd8" + app0 + sos + icc, false},
      {"webp icc flag", webp(0x30), true},
      {"webp alpha only", webp(0x10), false},
      {"webp simple", webp(0x30, "VP8 "), false},
      {"webp short", webp(0x30).substr(0, 20), false},
      {"gif", "GIF89a" + std::string(30, '\0'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // The name has no extension, so the probe can go by content only.
    fs::path f = tmp.path() / "img";
    put(f, c.bytes);
    EXPECT_EQ(image_color_profile::image_color_profile(f.string()), c.answer) << c.what;
  }
  // A missing file and a folder answer false instead of raising an error.
  EXPECT_FALSE(image_color_profile::image_color_profile((tmp.path() / "gone.png").string()));
  EXPECT_FALSE(image_color_profile::image_color_profile(tmp.path().string()));
}

// ---- DOCX writer ----------------------------------------------------------------------------

TEST(DocxWriter, ParagraphEscaping) {
  const std::string head =
      R"(<w:p><w:pPr><w:pStyle w:val="Normal"/></w:pPr><w:r><w:t xml:space="preserve">)";
  const std::string tail = "</w:t></w:r></w:p>";
  struct Case {
    std::string in;
    std::string out;
  };
  // Characters that XML 1.0 does not allow, such as the bell and U+FFFE, are dropped, while tab,
  // line feed and carriage return stay as they are.
  for (const Case& c : std::vector<Case>{
           {"a <b> & 'c'", "a &lt;b&gt; &amp; &apos;c&apos;"},
           {"\"q\"", "&quot;q&quot;"},
           {"bell\a!", "bell!"},
           {"tab\there\nline\r", "tab\there\nline\r"},
           {"\x7f ok", "\x7f ok"},
           {"x\uFFFEy\uFFFFz\uFFFD", "xyz\uFFFD"},
           {"", ""},
       })
    EXPECT_EQ(docx::para("Normal", c.in), head + c.out + tail) << c.in;
}

TEST(DocxWriter, ArgumentShapes) {
  TempDir tmp;
  TestApp app;
  // Nothing creates "sub" beforehand, so the command has to make the folder.
  const std::string path = (tmp.path() / "sub" / "d.docx").string();
  struct Case {
    json doc;
    std::optional<std::string> error;
  };
  // A document or a row may come as an object or as an array with its fields in order: ["h", 2] is
  // a heading of level 2. An empty object is a valid document too.
  const std::vector<Case> cases = {
      {json::object(), std::nullopt},
      {json::array(
           {"Заголовок", json::array({json::array({"h", 2}), json{{"kind", "p"}, {"text", "x"}}})}),
       std::nullopt},
      {json{{"rows", json::array({json{{"text", "no kind"}}})}}, "missing field `kind`"},
      {json{{"rows", json::array({json{{"kind", "h"}, {"level", -1}}})}},
       "invalid value: integer `-1`, expected u32"},
      {json{{"rows", json::array({json{{"kind", "h"}, {"level", 1.5}}})}},
       "invalid type: floating point `1.5`, expected u32"},
      {json{{"title", 5}}, "invalid type: integer `5`, expected a string"},
      {"text", "invalid type: string \"text\", expected struct DocxDoc"},
  };
  for (const Case& c : cases) {
    auto reply = app.call("docx_write", json{{"path", path}, {"doc", c.doc}});
    if (!c.error) {
      EXPECT_TRUE(reply.ok) << c.doc.dump() << reply.value.dump();
      EXPECT_TRUE(fs::exists(path));
      continue;
    }
    ASSERT_FALSE(reply.ok) << c.doc.dump();
    EXPECT_EQ(reply.value, "invalid args `doc` for command `docx_write`: " + *c.error)
        << c.doc.dump();
  }
  auto relative = app.call("docx_write", json{{"path", "d.docx"}, {"doc", json::object()}});
  EXPECT_FALSE(relative.ok);
}

TEST(DocxWriter, GetsTheUsualRightsLessTheUmask) {
  TempDir tmp;
  for (unsigned mask : {022u, 077u}) {
    testing_support::ScopedUmask scoped(mask);
    // The mask is printed in decimal, giving d18.docx and d63.docx. Separate names make each file
    // a new one, so no rights carry over: 0666 less 022 is 0644, less 077 is 0600.
    fs::path f = tmp.path() / ("d" + std::to_string(mask) + ".docx");
    ASSERT_TRUE(docx::docx_write(f.string(), {}));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}

TEST(DocxWriter, WrittenPackageReadsBack) {
  TempDir tmp;
  docx::DocxDoc doc;
  doc.title = " Отчёт";
  doc.rows = {{"h", 7, false, "Глава", ""},
              {"li", 0, true, "первый", ""},
              {"img", 0, false, "подпись", "data:image/png;base64,aGk="},
              {"img", 0, false, "x", "data:image/png;base64,aGk"},
              {"quote", 0, false, "цитата\uFFFF", ""}};
  fs::path f = tmp.path() / "out.docx";
  ASSERT_TRUE(docx::docx_write(f.string(), doc));
  auto back = docread::read_doc_in(f);
  ASSERT_TRUE(back) << back.error();
  // The first picture reads back as an empty line above its caption. The second has base64 without
  // its padding, so a notice takes its place and its caption "x" is not written. The blank before
  // the title and the U+FFFF are gone.
  EXPECT_EQ(back->text, "Отчёт\nГлава\nпервый\n\nподпись\n[картинка не прочиталась]\nцитата");
}

}  // namespace
