// The font module: fontconfig names the font folders, FreeType reads the faces. Loaded on the
// first scan, so a start maps neither library.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <mutex>

#include "src/projects/fonts.h"

namespace {

// The configured font folders, in the configuration's order (their sub-folders are walked by
// the scan itself).
std::vector<std::string> font_folders() {
  std::vector<std::string> out;
  // The process's one configuration (the window's text rendering shares it), not a second one.
  FcConfig* config = FcConfigReference(nullptr);
  if (!config) return out;
  if (FcStrList* dirs = FcConfigGetFontDirs(config)) {
    while (FcChar8* d = FcStrListNext(dirs)) out.emplace_back(reinterpret_cast<const char*>(d));
    FcStrListDone(dirs);
  }
  FcConfigDestroy(config);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// UTF-16BE (an odd last byte ignored); nothing for an unpaired surrogate.
std::optional<std::string> utf16be(const FT_Byte* s, FT_UInt len) {
  std::string out;
  for (FT_UInt i = 0; i + 1 < len; i += 2) {
    char32_t u = static_cast<char32_t>((s[i] << 8) | s[i + 1]);
    if (u >= 0xd800 && u < 0xdc00) {
      if (i + 3 >= len) return std::nullopt;
      char32_t lo = static_cast<char32_t>((s[i + 2] << 8) | s[i + 3]);
      if (lo < 0xdc00 || lo >= 0xe000) return std::nullopt;
      u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
      i += 2;
    } else if (u >= 0xdc00 && u < 0xe000) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  std::size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// One name of the face: the first usable United States English record of the Windows
// platform, else the first usable record of the Unicode or Windows platform.
std::optional<std::string> family_name(FT_Face face, FT_UShort wanted) {
  std::optional<std::string> first;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0) break;
    if (n.platform_id > 4) break;
    if (n.name_id != wanted) continue;
    const bool unicode = n.platform_id == TT_PLATFORM_APPLE_UNICODE;
    const bool windows = n.platform_id == TT_PLATFORM_MICROSOFT && n.encoding_id <= 1;
    if (!unicode && !windows) continue;
    auto text = utf16be(n.string, n.string_len);
    if (!text) continue;
    std::string t = trim(*text);
    if (t.empty()) continue;
    if (windows && n.language_id == 0x0409) return t;
    if (!first) first = std::move(t);
  }
  return first;
}

std::vector<fonts::Face> read_faces(const std::string& bytes) {
  static std::mutex mu;  // one FreeType library, used by one scan at a time
  static FT_Library lib = nullptr;
  std::vector<fonts::Face> out;
  std::lock_guard lock(mu);
  if (!lib && FT_Init_FreeType(&lib) != 0) return out;
  const auto open_face = [&](FT_Long index, FT_Face* face) {
    return FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                              static_cast<FT_Long>(bytes.size()), index, face) == 0;
  };
  // The count of faces as FreeType reads it, off the first face (or, when that one is broken, off
  // the file alone): a collection's own count field can say anything, and a damaged one kept the
  // scan trying billions of faces.
  FT_Long faces = 1;
  for (FT_Long i = 0; i < faces; ++i) {
    FT_Face face = nullptr;
    if (!open_face(i, &face)) {
      if (i > 0) continue;
      FT_Face probe = nullptr;
      if (!open_face(-1, &probe)) return out;
      faces = probe->num_faces;
      FT_Done_Face(probe);
      continue;
    }
    if (i == 0) faces = face->num_faces;
    fonts::Face f;
    if (auto css = family_name(face, TT_NAME_ID_FONT_FAMILY)) {
      f.css = *css;
      f.family = family_name(face, TT_NAME_ID_TYPOGRAPHIC_FAMILY).value_or(f.css);
      f.label = family_name(face, TT_NAME_ID_TYPOGRAPHIC_SUBFAMILY)
                    .value_or(family_name(face, TT_NAME_ID_FONT_SUBFAMILY).value_or("Regular"));
      auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
      const bool has_os2 = os2 && os2->version != 0xffff;
      f.weight = has_os2 ? os2->usWeightClass : 400;
      auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(face, FT_SFNT_POST));
      f.italic = (has_os2 && (os2->fsSelection & 1)) || (post && post->italicAngle != 0);
      out.push_back(std::move(f));
    }
    FT_Done_Face(face);
  }
  return out;
}

const fonts::ParserApi kApi{&font_folders, &read_faces};

}  // namespace

extern "C" __attribute__((visibility("default"))) const fonts::ParserApi* vorn_fonts_api() {
  return &kApi;
}
