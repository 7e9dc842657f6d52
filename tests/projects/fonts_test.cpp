/*
 * Checks the font parser, loaded at run time as a module and called through its table of
 * functions, and the code that lists fonts for the program. The parser gets DejaVu files installed
 * on the system, whole, damaged, or packed into a collection built here byte by byte. Grouping
 * works on hand-written faces and the file search on a temporary tree of one-byte files, so
 * neither goes through the module.
 */
#include "src/projects/fonts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/core/fileio.h"
#include "src/platform/module.h"

namespace {

namespace fs = std::filesystem;
using fonts::Face;

// A failed load is reported here but does not stop the test, as a function that returns a value
// cannot use ASSERT. Callers must check for null before the first call.
const fonts::ParserApi* parser() {
  auto got = platform::load_module("libvorn-fonts.so", "vorn_fonts_api", "VORN_FONTS_MODULE");
  EXPECT_TRUE(got) << got.error();
  return got ? static_cast<const fonts::ParserApi*>(*got) : nullptr;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  // Read as unsigned: a signed byte of 0x80 or more would fill the higher bits with ones when
  // widened.
  auto b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A collection of whole fonts: each font's bytes in turn, its table offsets moved by where it
// now starts.
std::string collection(const std::vector<std::string>& fonts) {
  std::string out = "ttcf";
  out += std::string("\x00\x01\x00\x00", 4);
  // Reserves the count and one offset per font, filled in once known. With two fonts the header is
  // 12 + 8 = 20 bytes, so the first font starts at 20.
  out += std::string(4 + 4 * fonts.size(), '\0');
  put32(out, 8, static_cast<std::uint32_t>(fonts.size()));
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    while (out.size() % 4) out.push_back('\0');
    const auto at = static_cast<std::uint32_t>(out.size());
    put32(out, 12 + 4 * i, at);
    std::string f = fonts[i];
    const std::uint32_t tables =
        (static_cast<unsigned char>(f[4]) << 8) | static_cast<unsigned char>(f[5]);
    // Table records are 16 bytes long from byte 12, with the offset 8 bytes in: at 20, then 36.
    // Offsets count from the start of the whole file, hence the added start.
    for (std::uint32_t t = 0; t < tables; ++t)
      put32(f, 12 + 16 * t + 8, be32(f, 12 + 16 * t + 8) + at);
    out += f;
  }
  return out;
}

std::string dejavu(const char* name) {
  auto bytes = storage::read_bytes(fs::path("/usr/share/fonts/truetype/dejavu") / name);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

TEST(Fonts, FacesOfACollectionAndOfBrokenFiles) {
  const auto* api = parser();
  ASSERT_TRUE(api);
  auto faces = api->read_faces(dejavu("DejaVuSansCondensed-Bold.ttf"));
  ASSERT_EQ(faces.size(), 1u);
  // The typographic family joins the face to its family; css keeps its own name.
  EXPECT_EQ(faces[0].family, "DejaVu Sans");
  EXPECT_EQ(faces[0].css, "DejaVu Sans Condensed");
  EXPECT_EQ(faces[0].weight, 700);
  EXPECT_FALSE(faces[0].italic);

  faces =
      api->read_faces(collection({dejavu("DejaVuSerif-Italic.ttf"), dejavu("DejaVuSansMono.ttf")}));
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].css, "DejaVu Serif");
  EXPECT_TRUE(faces[0].italic);
  EXPECT_EQ(faces[0].label, "Italic");
  EXPECT_EQ(faces[1].css, "DejaVu Sans Mono");
  EXPECT_EQ(faces[1].label, "Book");

  // A collection whose count field claims four billion faces is damaged: skipped whole (the
  // scan tried each of them before).
  std::string lying = collection({dejavu("DejaVuSerif-Italic.ttf"), dejavu("DejaVuSansMono.ttf")});
  lying.replace(8, 4, std::string("\xff\xff\xff\xff", 4));
  EXPECT_TRUE(api->read_faces(lying).empty());

  const std::string whole = dejavu("DejaVuSans.ttf");
  // The twelve-byte collection claims nine faces and ends before their offsets; its explicit
  // length keeps the zero bytes in the string.
  for (const std::string& broken :
       {std::string("not a font at all"), whole.substr(0, 300),
        std::string("ttcf\x00\x01\x00\x00\x00\x00\x00\x09", 12), std::string()})
    EXPECT_TRUE(api->read_faces(broken).empty());
}

TEST(Fonts, FamiliesAreGroupedAndSorted) {
  std::vector<Face> faces = {
      {"Zapfino", "Regular", "Zapfino", 400, false},
      {"avenir", "Heavy", "Avenir Heavy", 800, false},
      {"avenir", "Book Oblique", "Avenir Book", 400, true},
      {"avenir", "Book", "Avenir Book", 400, false},
      {"avenir", "Book again", "AVENIR BOOK", 400, false},  // the same variant by another case
      {"Arial Black", "Regular", "Arial Black", 900, false},
      {"arial", "Regular", "arial", 400, false},
      {".Hidden", "Regular", ".Hidden UI", 400, false},
  };
  auto fams = fonts::group(faces);
  std::vector<std::string> names;
  for (const auto& f : fams) names.push_back(f.name);
  // Case is ignored: by bytes, "Arial Black" and "Zapfino" would come before "arial". The family
  // with a leading dot is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"arial", "Arial Black", "avenir", "Zapfino"}));
  const auto& avenir = fams[2].variants;
  // Four rows make three variants, and the repeated one keeps the label that came first, "Book".
  ASSERT_EQ(avenir.size(), 3u);
  EXPECT_EQ(avenir[0].label, "Book");
  EXPECT_EQ(avenir[1].label, "Book Oblique");
  EXPECT_EQ(avenir[2].label, "Heavy");
  EXPECT_EQ(fonts::to_json(fams)[2]["variants"][0].dump(),
            R"({"label":"Book","css":"Avenir Book","weight":400,"italic":false})");
}

TEST(Fonts, FontFilesDownToThreeLevels) {
  const fs::path base = fs::temp_directory_path() / ("vorn-fonts-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "a" / "b" / "c" / "d");
  for (const char* rel : {"top.TTF", "a/one.otf", "a/b/two.ttc", "a/b/c/three.otc",
                          "a/b/c/d/four.ttf", "a/skip.woff", "a/skip.dfont"})
    std::ofstream(base / rel) << "x";
  std::vector<fs::path> folders;
  fonts::push_dir(folders, base);
  fonts::push_dir(folders, base / "top.TTF");  // a file is no folder
  fonts::push_dir(folders, base / "missing");
  fonts::push_dir(folders, base);
  ASSERT_EQ(folders, std::vector<fs::path>{base});
  std::vector<std::string> names;
  // Folders are listed in no fixed order, hence the sort below. four.ttf lies a level too deep,
  // and the extension matches in either case.
  for (const auto& p : fonts::font_files({base})) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.otf", "three.otc", "top.TTF", "two.ttc"}));
  fs::remove_all(base);
}

}  // namespace
