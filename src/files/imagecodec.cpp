/*
 * Turns PNG, JPEG, GIF and WebP bytes into rows for a RowSink, and packs 8-bit rasters into JPEG
 * or PNG. decode picks a decoder by signature; the decoder checks the stated size against
 * MAX_PIXELS, calls begin once, then row for each line from the top, or returns Stopped when begin
 * says no. libpng and libjpeg leave on failure by a long jump to the setjmp of the function
 * running them, which frees the library's state and returns the stored message. Standard
 * exceptions are turned into error text in the three public functions.
 */
#include "src/files/imagecodec.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <png.h>
#include <jpeglib.h>
#include <jerror.h>
#include <gif_lib.h>
#include <webp/decode.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "src/files/media.h"

namespace imagecodec {
namespace {

constexpr const char* kTooLarge = "больше 100 мегапикселей";
constexpr const char* kCutShort = "данные картинки кончились раньше времени";

// The product is taken in 64 bits, so two 32-bit sides cannot overflow it. Exactly 100,000,000
// pixels, say 10000 by 10000, still passes.
bool too_many_pixels(std::uint64_t width, std::uint64_t height) {
  return width * height > MAX_PIXELS;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- PNG ----------------------------------------------------------------------------------------

// libpng reports errors by a long jump back into the function that called it: every object with
// a destructor lives here, made before the jump point, so the jump skips none.
struct PngJob {
  std::string_view input;
  std::size_t at = 0;
  // Filled by png_fail before it jumps; the setjmp branch returns it as the error.
  std::string message;
  std::string output;
  // One row for a plain picture, the whole picture for an interlaced one.
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
};

// libpng requires that an error handler never returns. The job is the error pointer given when the
// png struct was created, so the text is stored there before the jump.
void png_fail(png_structp png, png_const_charp message) {
  static_cast<PngJob*>(png_get_error_ptr(png))->message = message ? message : "ошибка PNG";
  png_longjmp(png, 1);
}

// Warnings are dropped: they neither print nor end the decoding.
void png_quiet(png_structp, png_const_charp) {}

void png_read_input(png_structp png, png_bytep out, png_size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // The callback must deliver all n bytes or fail. at never passes the input's size, so the
  // subtraction cannot wrap, while at + n could for a huge n.
  if (n > job->input.size() - job->at) png_error(png, kCutShort);
  std::memcpy(out, job->input.data() + job->at, n);
  job->at += n;
}

void png_write_output(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngJob*>(png_get_io_ptr(png))->output.append(reinterpret_cast<const char*>(data), n);
}

// Output goes to a string in memory, so there is nothing to flush; given a null pointer, libpng
// would use its own stdio flush.
void png_flush_output(png_structp) {}

std::expected<Decoded, std::string> decode_png(std::string_view bytes, RowSink& sink) {
  PngJob job;
  job.input = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, &png_fail, &png_quiet);
  if (!png) return std::unexpected(std::string("нет памяти для PNG"));
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(job.message);
  }
  // Tested here and not where info is made, because png_error needs the jump point to be set
  // first.
  if (!info) png_error(png, "нет памяти для PNG");
  png_set_read_fn(png, &job, &png_read_input);
  // The size is checked below, against the picture's pixels rather than each side.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // png_error jumps to the branch above, which frees both structs and returns this text.
  if (too_many_pixels(width, height)) png_error(png, kTooLarge);
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // These three expansions give the sink plain samples: a palette becomes RGB, a 1, 2 or 4-bit
  // grey becomes 8-bit, and tRNS transparency becomes an alpha channel, so a palette picture with
  // tRNS comes out as RGBA.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // An interlaced picture is only whole after its last pass, so it is held in memory: at 8 bits,
  // which halves what the largest one takes.
  if (interlaced && depth == 16) png_set_scale_16(png);
  // PNG stores 16-bit samples high byte first, while Layout promises the machine's own order.
  // Interlaced pictures were just reduced to 8 bits and have nothing to swap.
  if constexpr (std::endian::native == std::endian::little)
    if (depth == 16 && !interlaced) png_set_swap(png);
  // Gives 7 for an Adam7 picture and 1 otherwise. It has to come before png_read_update_info,
  // which settles the transformations.
  const int passes = png_set_interlace_handling(png);
  // From here on the channel count, depth and row size describe the transformed output; read
  // earlier, they would describe the file and the row buffer could be too small.
  png_read_update_info(png, info);
  Layout layout;
  layout.width = width;
  layout.height = height;
  layout.channels = png_get_channels(png, info);
  layout.depth = png_get_bit_depth(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  if (!sink.begin(layout)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Decoded::Stopped;
  }
  if (passes > 1) {
    // Sized once before the row pointers are taken, since a later resize would leave them
    // dangling. The sink gets its rows only after the last pass has filled them.
    job.pixels.resize(row_bytes * height);
    job.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) job.rows[y] = job.pixels.data() + row_bytes * y;
    png_read_image(png, job.rows.data());
    for (png_uint_32 y = 0; y < height; ++y) sink.row(job.rows[y]);
  } else {
    // The same buffer is refilled for each row, so the sink must use or copy the samples before
    // row returns.
    job.pixels.resize(row_bytes);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job.pixels.data(), nullptr);
      sink.row(job.pixels.data());
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return Decoded::Whole;
}

// Relies on encode_png having matched the pixel string to the sides and channels, as rows are read
// here without bounds checks. A side of zero is refused by libpng when the header is set and comes
// back as an error.
std::expected<std::string, std::string> write_png(const Raster& r) {
  PngJob job;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, &png_fail, &png_quiet);
  if (!png) return std::unexpected(std::string("нет памяти для PNG"));
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(job.message);
  }
  if (!info) png_error(png, "нет памяти для PNG");
  png_set_write_fn(png, &job, &png_write_output, &png_flush_output);
  png_set_IHDR(png, info, r.width, r.height, 8,
               r.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{r.width} * r.channels;
  for (std::uint32_t y = 0; y < r.height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(r.pixels.data() + stride * y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // A member is not moved out implicitly on return; without the move the whole encoded picture
  // would be copied.
  return std::move(job.output);
}

// ---- JPEG ---------------------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg keeps a pointer to it, and jpeg_fail casts that pointer
  // back to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Stands in for the library's error_exit, which would end the process. The message is formatted
// before the jump, while the error code and its parameters are still in place.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// The library carries on past data that ran out or broke, painting the rest grey; such a picture
// is refused instead, so that it goes to the model as it came.
void jpeg_note(j_common_ptr c, int level) {
  // Warnings have level -1; zero and above are trace messages.
  if (level >= 0) return;
  switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      jpeg_fail(c);
    // Other warnings leave the decoding running.
    default:
      break;
  }
}

// jpeg_std_error fills in every handler, so the two replacements have to be set after it.
JpegError* jpeg_errors(JpegError& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = &jpeg_fail;
  e.mgr.emit_message = &jpeg_note;
  e.message[0] = '\0';
  return &e;
}

std::expected<Decoded, std::string> decode_jpeg(std::string_view bytes, RowSink& sink) {
  // Zeroed because the clean-up can run after a failed create, and the destroy call looks at the
  // memory manager pointer.
  jpeg_decompress_struct cinfo{};
  JpegError err;
  std::vector<std::uint8_t> row, rgb;
  // Set before the create call, which already reports its own errors through it.
  cinfo.err = &jpeg_errors(err)->mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(std::string(err.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (too_many_pixels(cinfo.image_width, cinfo.image_height)) {
    // The refusal is ours and not the library's, so the text is put in by hand, then the common
    // clean-up path is taken.
    std::snprintf(err.message, sizeof err.message, "%s", kTooLarge);
    std::longjmp(err.jump, 1);
  }
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so both are read as four inks and
  // converted in the loop below.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  Layout layout;
  // No scaling is asked for, so the header's size is also the output's.
  layout.width = cinfo.image_width;
  layout.height = cinfo.image_height;
  // CMYK is announced as 3 channels too, since the sink only sees it after conversion.
  layout.channels = grey ? 1 : 3;
  if (!sink.begin(layout)) {
    jpeg_destroy_decompress(&cinfo);
    return Decoded::Stopped;
  }
  jpeg_start_decompress(&cinfo);
  row.resize(std::size_t{cinfo.output_width} * cinfo.output_components);
  if (cmyk) rgb.resize(std::size_t{cinfo.output_width} * 3);
  // Adobe's files store the inks inverted, which is what every writer of CMYK JPEG does.
  const bool inverted = cinfo.saw_Adobe_marker;
  // jpeg_read_scanlines advances output_scanline, which is what ends this loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = row.data();
    jpeg_read_scanlines(&cinfo, &line, 1);
    if (!cmyk) {
      sink.row(row.data());
      continue;
    }
    for (std::uint32_t x = 0; x < cinfo.output_width; ++x) {
      const std::uint8_t* p = row.data() + x * 4;
      for (int c = 0; c < 3; ++c) {
        // Both values are brought to the inverted sense, where 255 means no ink, and then
        // multiplied. An ink of 200 with a black of 128 gives (25600 + 127) / 255 = 100. Adding
        // 127 rounds to the nearest, and 255 with 255 still gives 255, so the cast loses nothing.
        const unsigned ink = inverted ? p[c] : 255u - p[c];
        const unsigned black = inverted ? p[3] : 255u - p[3];
        rgb[x * 3 + c] = static_cast<std::uint8_t>((ink * black + 127) / 255);
      }
    }
    sink.row(rgb.data());
  }
  jpeg_destroy_decompress(&cinfo);
  return Decoded::Whole;
}

// Relies on encode_jpeg having checked that the pixels are RGB and fill the stated size.
std::expected<std::string, std::string> write_jpeg(const Raster& r, int quality) {
  jpeg_compress_struct cinfo{};
  JpegError err;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  cinfo.err = &jpeg_errors(err)->mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return std::unexpected(std::string(err.message));
  }
  jpeg_create_compress(&cinfo);
  // As out is null, the library allocates and grows the buffer itself and leaves it to the caller
  // to free.
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = r.width;
  cinfo.image_height = r.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs the input colour space set before it, and overwrites the quality, so jpeg_set_quality
  // comes after.
  jpeg_set_defaults(&cinfo);
  // libjpeg clamps the quality to 1 to 100. TRUE keeps the quantisation values within 8 bits, as a
  // baseline file requires.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{r.width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // The library only reads the row, but its row type is not const.
    JSAMPROW line = reinterpret_cast<JSAMPROW>(
        const_cast<char*>(r.pixels.data() + stride * cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  // Writes the last bytes and sets out and out_size, so neither may be read before it.
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

// ---- GIF ----------------------------------------------------------------------------------------

struct GifInput {
  std::string_view bytes;
  std::size_t at = 0;
};

// Gives what is left, perhaps fewer than n bytes or none. giflib takes a short count as a read
// error, so cut data surface as GIF_ERROR in decode_gif.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const std::size_t take =
      std::min<std::size_t>(static_cast<std::size_t>(n), in->bytes.size() - in->at);
  std::memcpy(out, in->bytes.data() + in->at, take);
  in->at += take;
  return static_cast<int>(take);
}

// Lets each early return in decode_gif close the file. The close error is dropped, because the
// result is already settled by then.
struct GifClose {
  void operator()(GifFileType* g) const {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  }
};

std::string gif_error(int code) {
  // giflib returns null for a code it does not know.
  const char* text = GifErrorString(code);
  return text ? text : "ошибка GIF";
}

// The first frame painted on the logical screen; what the frame leaves uncovered, and its
// transparent colour, stay transparent.
std::expected<Decoded, std::string> decode_gif(std::string_view bytes, RowSink& sink) {
  GifInput input{bytes};
  int code = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&input, &gif_read, &code));
  if (!gif) return std::unexpected(gif_error(code));
  // Palette indices run from 0 to 255, so -1 matches none and means no transparent colour.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR)
      return std::unexpected(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("в GIF нет кадра"));
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) continue;
    int ext_code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(gif.get(), &ext_code, &ext) == GIF_ERROR)
      return std::unexpected(gif_error(gif->Error));
    // ext[0] is the block's length, bit 0 of ext[1] says whether a transparent colour is set, and
    // ext[4] is its index: 4, 1, 0, 0, 7 makes index 7 transparent. The last such block before the
    // frame counts, and one without the bit resets to -1.
    if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
      transparent = (ext[1] & 1) ? ext[4] : -1;
    // The extension's remaining blocks have to be read through before the next record type can be;
    // ext turns null after the last.
    while (ext) {
      if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR)
        return std::unexpected(gif_error(gif->Error));
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
  const GifImageDesc& frame = gif->Image;
  // giflib keeps these as int; a negative one becomes 0 before the unsigned conversion could make
  // it huge.
  const std::uint32_t fw = static_cast<std::uint32_t>(std::max(frame.Width, 0));
  const std::uint32_t fh = static_cast<std::uint32_t>(std::max(frame.Height, 0));
  const std::uint32_t left = static_cast<std::uint32_t>(std::max(frame.Left, 0));
  const std::uint32_t top = static_cast<std::uint32_t>(std::max(frame.Top, 0));
  // A screen of no size is the frame's own.
  std::uint32_t width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  std::uint32_t height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  if (width == 0 || height == 0) {
    // A 20 by 10 frame at 5, 5 then makes a 25 by 15 picture.
    width = left + fw;
    height = top + fh;
  }
  // The frame is checked apart from the screen: it may be the larger one, and an interlaced
  // frame's buffer is sized from it.
  if (too_many_pixels(width, height) || too_many_pixels(fw, fh))
    return std::unexpected(std::string(kTooLarge));
  if (width == 0 || height == 0 || fw == 0 || fh == 0)
    return std::unexpected(std::string("в GIF кадр без точек"));
  // The frame's own palette wins over the file's common one.
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return std::unexpected(std::string("в GIF нет палитры"));
  if (!sink.begin(Layout{width, height, 4, 8})) return Decoded::Stopped;

  // Interlaced rows come in four passes, so such a frame is held whole (a byte a point).
  std::vector<GifPixelType> indices(frame.Interlace ? std::size_t{fw} * fh : fw);
  if (frame.Interlace) {
    // For a frame 10 rows high the passes bring rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5,
    // 7 and 9; each is stored at its final place.
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = kStart[pass]; y < fh; y += kStep[pass])
        if (DGifGetLine(gif.get(), indices.data() + std::size_t{y} * fw, static_cast<int>(fw)) ==
            GIF_ERROR)
          return std::unexpected(gif_error(gif->Error));
  }
  std::vector<std::uint8_t> out(std::size_t{width} * 4);
  // Cuts the frame at the screen's right edge: at left 90 and 20 wide on a 100-wide screen, x runs
  // from 90 to 99. A frame wholly to the right gets an empty range.
  const std::uint32_t x_end = left >= width ? left : std::min(width, left + fw);
  // Runs on below the screen when the frame does, so that a plain frame's hidden lines are still
  // read and cut data there are still an error.
  for (std::uint32_t y = 0; y < std::max(height, top + fh); ++y) {
    const bool in_frame = y >= top && y < top + fh;
    const GifPixelType* line = nullptr;
    if (in_frame) {
      if (frame.Interlace) {
        line = indices.data() + std::size_t{y - top} * fw;
      } else {
        if (DGifGetLine(gif.get(), indices.data(), static_cast<int>(fw)) == GIF_ERROR)
          return std::unexpected(gif_error(gif->Error));
        line = indices.data();
      }
    }
    if (y >= height) continue;  // the frame reaches below the screen
    // The row buffer is reused, and zeros are transparent black: whatever the frame does not paint
    // stays so.
    std::fill(out.begin(), out.end(), 0);
    if (line) {
      for (std::uint32_t x = left; x < x_end; ++x) {
        const int index = line[x - left];
        // An index beyond the palette is left transparent, like the transparent colour, rather
        // than read past the end of the colours.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        std::uint8_t* p = out.data() + std::size_t{x} * 4;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = 255;
      }
    }
    sink.row(out.data());
  }
  return Decoded::Whole;
}

// ---- WebP ---------------------------------------------------------------------------------------

std::expected<Decoded, std::string> decode_webp(std::string_view bytes, RowSink& sink) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return std::unexpected(std::string("WebP не разобрался"));
  // The simple decoding calls used below handle still pictures only.
  if (features.has_animation) return std::unexpected(std::string("анимированный WebP"));
  if (too_many_pixels(static_cast<std::uint32_t>(features.width),
                      static_cast<std::uint32_t>(features.height)))
    return std::unexpected(std::string(kTooLarge));
  Layout layout;
  layout.width = static_cast<std::uint32_t>(features.width);
  layout.height = static_cast<std::uint32_t>(features.height);
  layout.channels = features.has_alpha ? 4 : 3;
  if (!sink.begin(layout)) return Decoded::Stopped;
  const std::size_t stride = std::size_t{layout.width} * layout.channels;
  // The picture is decoded in one piece, so on failure the sink has had begin but not a single
  // row.
  std::vector<std::uint8_t> pixels(stride * layout.height);
  const auto* got = layout.channels == 4
                        ? WebPDecodeRGBAInto(data, bytes.size(), pixels.data(), pixels.size(),
                                             static_cast<int>(stride))
                        : WebPDecodeRGBInto(data, bytes.size(), pixels.data(), pixels.size(),
                                            static_cast<int>(stride));
  if (!got) return std::unexpected(std::string(kCutShort));
  for (std::uint32_t y = 0; y < layout.height; ++y) sink.row(pixels.data() + stride * y);
  return Decoded::Whole;
}

}  // namespace

std::expected<Decoded, std::string> decode(std::string_view bytes, RowSink& sink) {
  const auto b = as_bytes(bytes);
  // Covers failed allocations as well as standard exceptions that a sink lets out.
  try {
    if (media::image_signature(b, media::ImageFormat::Png)) return decode_png(bytes, sink);
    if (media::image_signature(b, media::ImageFormat::Jpeg)) return decode_jpeg(bytes, sink);
    if (media::image_signature(b, media::ImageFormat::Gif)) return decode_gif(bytes, sink);
    if (media::image_signature(b, media::ImageFormat::Webp)) return decode_webp(bytes, sink);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::unexpected(std::string("незнакомый формат"));
}

std::expected<std::string, std::string> encode_jpeg(const Raster& rgb, int quality) {
  // write_jpeg reads width * 3 bytes a row on the strength of this exact match: a 2 by 2 picture
  // must bring 12 bytes, no more and no fewer.
  if (rgb.channels != 3 || rgb.pixels.size() != std::size_t{rgb.width} * rgb.height * 3)
    return std::unexpected(std::string("для JPEG нужны точки RGB"));
  try {
    return write_jpeg(rgb, quality);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> encode_png(const Raster& pixels) {
  // The same match for write_png, with the channel count as a factor: 2 by 2 in RGBA needs 16
  // bytes.
  if ((pixels.channels != 3 && pixels.channels != 4) ||
      pixels.pixels.size() != std::size_t{pixels.width} * pixels.height * pixels.channels)
    return std::unexpected(std::string("для PNG нужны точки RGB или RGBA"));
  try {
    return write_png(pixels);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace imagecodec
