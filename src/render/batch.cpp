/*
 * Turns a frame batch from bytes into a Frame in two steps: split_batch cuts the body into four
 * sections, and frame_from_parts walks the description words, calling parse_passes for the passes
 * of each segment. The words say how much each pass takes from the uniforms, tables and images,
 * and one set of cursors runs through those sections for the whole frame, so segments and passes
 * must be read in order. The first error ends the parse and comes back as text; no partial frame
 * is returned.
 */
#include "src/render/batch.h"

#include <bit>
#include <cstring>

namespace render {
namespace {

// Numbers are copied from the body byte for byte, which gives the right values only on a host of
// the same byte order.
static_assert(std::endian::native == std::endian::little, "the batch is little-endian");

constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint32_t kMaxSegments = 65536;
constexpr std::uint32_t kMaxPasses = 4096;
// Must equal the length of FxOp::uni, which is filled with one memcpy while the cursor moves by
// this count.
constexpr std::uint64_t kUniformsPerPass = 44;
constexpr std::uint64_t kTableRow = 33;

std::string num(std::uint64_t v) {
  return std::to_string(v);
}

// Zero is refused here, while the output size of a pass is held only to the upper limit.
bool side_ok(std::uint32_t v) {
  return v >= 1 && v <= kMaxSide;
}

// Word `i` of the description, or the text naming the missing one.
std::expected<std::uint32_t, std::string> word_at(std::span<const std::uint32_t> words,
                                                  std::uint64_t i) {
  if (i >= words.size()) return std::unexpected("meta: нет поля " + num(i));
  return words[i];
}

// Copied with memcpy because the lengths lie at unaligned offsets, the first at byte 5. The caller
// checks that four bytes are there.
std::uint32_t u32_at(std::span<const std::uint8_t> body, std::uint64_t at) {
  std::uint32_t v;
  std::memcpy(&v, body.data() + at, 4);
  return v;
}

template <typename T>
std::vector<T> copy_values(std::span<const std::uint8_t> body, std::uint64_t at,
                           std::uint64_t bytes) {
  // Whole values only: 10 bytes give two floats and the last 2 bytes are left out.
  std::vector<T> out(bytes / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), body.data() + at, out.size() * sizeof(T));
  return out;
}

}  // namespace

// Reads word `index` into `var`, or returns its error from the enclosing function.
#define VORN_WORD(var, index)                        \
  std::uint32_t var = 0;                             \
  if (auto got_ = word_at(words, (index)); !got_)    \
    return std::unexpected(std::move(got_.error())); \
  else                                               \
    var = *got_

namespace fx {

std::expected<std::vector<FxOp>, std::string> parse_passes(std::span<const std::uint32_t> words,
                                                           std::uint64_t start, std::uint32_t count,
                                                           std::span<const float> uniforms,
                                                           std::span<const float> tables,
                                                           std::span<const std::uint8_t> images,
                                                           Cursors& cur) {
  // Checked before the reserve below, so a false count cannot ask for a huge allocation.
  if (count > kMaxPasses) return std::unexpected("проходов " + num(count));
  // Covers the uniforms of all the passes at once, so the memcpy in the loop needs no check of its
  // own.
  if (uniforms.size() < cur.uni + kUniformsPerPass * count)
    return std::unexpected("uni: " + num(uniforms.size()) + " чисел на " + num(count) +
                           " проходов");
  std::vector<FxOp> out;
  out.reserve(count);
  for (std::uint32_t n = 0; n < count; ++n) {
    // A pass is 11 words: with start 20 the second pass begins at word 31.
    const std::uint64_t j = start + 11 * std::uint64_t(n);
    FxOp op;
    VORN_WORD(kind, j);
    VORN_WORD(rows, j + 1);
    VORN_WORD(image_w, j + 2);
    VORN_WORD(image_h, j + 3);
    const std::uint64_t table_floats = kTableRow * rows;
    // The cursor never passes the end of its section, so the subtraction cannot wrap; adding to
    // the cursor comes only after this check.
    if (table_floats > tables.size() - cur.tab)
      return std::unexpected("tables: короче заявленного");
    op.tables.assign(tables.begin() + cur.tab, tables.begin() + cur.tab + table_floats);
    cur.tab += table_floats;
    // With either side zero the pass has no image and takes no bytes from the section.
    if (image_w != 0 && image_h != 0) {
      // Compared in pixels: width × height × 4 can pass 2^64.
      const std::uint64_t pixels = std::uint64_t(image_w) * image_h;
      if (pixels > (images.size() - cur.img) / 4)
        return std::unexpected("images: короче заявленного");
      const auto* from = images.data() + cur.img;
      op.image.emplace(from, from + pixels * 4);
      cur.img += pixels * 4;
    }
    std::memcpy(op.uni, uniforms.data() + cur.uni, sizeof op.uni);
    cur.uni += kUniformsPerPass;
    VORN_WORD(input, j + 4);
    VORN_WORD(input2, j + 5);
    VORN_WORD(output, j + 6);
    VORN_WORD(out_w, j + 7);
    VORN_WORD(out_h, j + 8);
    VORN_WORD(input3, j + 9);
    if (out_w > kMaxSide || out_h > kMaxSide)
      return std::unexpected("проход " + num(n) + ": выход " + num(out_w) + "×" + num(out_h));
    VORN_WORD(handle, j + 10);
    op.kind = kind;
    op.image_w = image_w;
    op.image_h = image_h;
    op.input = input;
    op.input2 = input2;
    op.output = output;
    op.input3 = input3;
    op.out_w = out_w;
    op.out_h = out_h;
    op.handle = handle;
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace fx

namespace comp {

std::expected<BatchParts, std::string> split_batch(std::span<const std::uint8_t> body) {
  const std::uint64_t len = body.size();
  // The length test comes first, since memcmp reads five bytes.
  if (len <= 4 || std::memcmp(body.data(), "VNCF1", 5) != 0)
    return std::unexpected("не пачка VNCF1");
  const auto cut = [] { return std::unexpected(std::string("пачка: обрыв")); };
  if (len < 9) return cut();
  const std::uint64_t l1 = u32_at(body, 5);
  // Each check takes in the section and the 4-byte length behind it: the words start at 9, so 13 +
  // l1 is the end of the next length. With l1 = 44 and l2 = 176 the uniforms start at 57 and the
  // third length is at 233.
  if (13 + l1 > len) return cut();
  const std::uint64_t l2 = u32_at(body, 9 + l1);
  if (17 + l1 + l2 > len) return cut();
  const std::uint64_t l3 = u32_at(body, 13 + l1 + l2);
  if (21 + l1 + l2 + l3 > len) return cut();
  const std::uint64_t l4 = u32_at(body, 17 + l1 + l2 + l3);
  // Bytes after the images are accepted and ignored.
  if (21 + l1 + l2 + l3 + l4 > len) return cut();
  BatchParts parts;
  parts.words = copy_values<std::uint32_t>(body, 9, l1);
  parts.uniforms = copy_values<float>(body, 13 + l1, l2);
  parts.tables = copy_values<float>(body, 17 + l1 + l2, l3);
  parts.images = body.subspan(21 + l1 + l2 + l3, l4);
  return parts;
}

std::expected<Frame, std::string> frame_from_parts(std::span<const std::uint32_t> words,
                                                   std::span<const float> uniforms,
                                                   std::span<const float> tables,
                                                   std::span<const std::uint8_t> images) {
  Frame f;
  VORN_WORD(version, 0);
  if (version != 4) return std::unexpected("meta: версия кадра " + num(version));
  VORN_WORD(width, 1);
  VORN_WORD(height, 2);
  if (!side_ok(width) || !side_ok(height))
    return std::unexpected("кадр " + num(width) + "×" + num(height));
  VORN_WORD(mode, 3);
  VORN_WORD(frame_no, 4);
  VORN_WORD(code8, 5);
  for (int c = 0; c < 4; ++c) {
    VORN_WORD(v, 6 + c);
    // The word's integer value is converted, not its bits reinterpreted: 255 becomes 255.0.
    f.clear[c] = static_cast<float>(v);
  }
  VORN_WORD(count, 10);
  if (count > kMaxSegments) return std::unexpected("отрезков " + num(count));
  f.width = width;
  f.height = height;
  f.frame_no = frame_no;
  f.code8_results = code8 != 0;
  f.linear = (mode & 16) != 0;
  // Bit 16 is the linear flag and the rest selects the precision: 17 gives linear with kFull.
  // Values other than 1 and 2 fall back to kHalf.
  const std::uint32_t precision = mode & ~16u;
  f.mode = precision == 1 ? kFull : precision == 2 ? kCode8 : kHalf;

  // Lives outside the loop so that each segment goes on where the one before stopped in the side
  // sections.
  fx::Cursors cursors;
  std::uint64_t i = 11;
  for (std::uint32_t s = 0; s < count; ++s) {
    Seg seg;
    VORN_WORD(kind, i);
    VORN_WORD(seg_w, i + 1);
    VORN_WORD(seg_h, i + 2);
    for (int c = 0; c < 4; ++c) {
      VORN_WORD(v, i + 3 + c);
      seg.color[c] = static_cast<float>(v);
    }
    VORN_WORD(handle, i + 7);
    VORN_WORD(passes, i + 8);
    if (kind > 4) return std::unexpected("отрезок: род " + num(kind));
    // Only kind 1 has its size checked; the other kinds keep whatever the words say.
    if (kind == 1 && (!side_ok(seg_w) || !side_ok(seg_h)))
      return std::unexpected("отрезок: цель " + num(seg_w) + "×" + num(seg_h));
    auto ops = fx::parse_passes(words, i + 9, passes, uniforms, tables, images, cursors);
    if (!ops) return std::unexpected(std::move(ops.error()));
    seg.passes = std::move(*ops);
    seg.kind = kind;
    seg.width = seg_w;
    seg.height = seg_h;
    seg.handle = handle;
    f.segs.push_back(std::move(seg));
    // A segment takes 9 words and 11 for each pass: the first, at word 11 with two passes, puts
    // the next at 42.
    i += 9 + 11 * std::uint64_t(passes);
  }
  return f;
}

}  // namespace comp
}  // namespace render
