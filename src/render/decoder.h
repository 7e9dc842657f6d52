#pragma once
// The clip decoders of a GPU export: one ffmpeg per video that trims, re-times and converts the
// clip with ffmpeg's own filters and writes raw frames on its standard output, and a reader
// thread "vorn-gx-dec" that cuts the stream into frames and queues a few of them ahead. A
// decoder moves forward; asking for an earlier frame restarts its process from the clip's start.
// The clip's file reaches ffmpeg only as a checked "file:" input with the protocol and format
// whitelists; a clip that is not an existing regular file (or sequence folder) starts no process
// and yields no frame.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/export_records.h"
#include "src/platform/process.h"
#include "src/render/channel.h"
#include "src/shell/ipc.h"

namespace gpuexport {

// Decoded frames a reader queues ahead of the requests.
inline constexpr std::size_t DECODED_QUEUE = 4;

// The decode mode: bit 0 YUV 4:2:0 planes instead of RGBA; bits 8–15 the full-range flag;
// bits 32–63 the colour matrix (0 BT.601, 1 BT.709, 2 BT.2020). Only bit 0 changes the decoder.
inline constexpr std::uint64_t MODE_RGBA = 0;
std::uint64_t yuv_mode(std::uint32_t matrix, bool full);
bool is_yuv(std::uint64_t mode);
bool is_full_range(std::uint64_t mode);
std::uint32_t matrix_of(std::uint64_t mode);

// Bytes of one decoded frame: w × h × 4 for RGBA, w × h + 2 × ⌈w/2⌉ × ⌈h/2⌉ for YUV.
std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t mode);

// Whether the clip names what a decoder may read: an existing regular file, or for a sequence
// an existing folder and a pattern that is one name ("/", "." and ".." refused).
bool readable_clip(const exportrec::ExportClip& clip);

// The full ffmpeg argument list of an RGBA decoder at the export's frame rate.
std::vector<std::string> decoder_filter(const exportrec::ExportClip& clip, double fps);

// What a decoder runs: decoder_filter for RGBA; for YUV the same of the clip taken as tagged,
// its "-vf" without the trailing conversion and the output as "yuv420p".
std::vector<std::string> spawn_args(const exportrec::ExportClip& clip, std::uint64_t mode,
                                    double fps);

// The running process, behind a mutex so that whoever stops the decoder kills and reaps it once.
struct ChildSlot {
  std::mutex mu;
  std::optional<platform::Child> child;
};

struct Decoder {
  // What a start gives: the process, the frame queue's receiving end, the reader, and the way
  // back for buffers the decoder is done with. Without a process (a clip refused) the queue is
  // already closed.
  struct Spawned {
    std::shared_ptr<ChildSlot> child;
    Receiver<shell::Bytes> queue;
    std::optional<NamedThread<bool>> reader;
    Sender<shell::Bytes> spares;
  };
  // Errors: "декодер: {}" (the program could not be started), "декодер: нет трубы".
  static std::expected<Spawned, std::string> spawn(const std::filesystem::path& ffmpeg,
                                                   const exportrec::ExportClip& clip,
                                                   std::uint64_t mode, std::uint64_t frame_size,
                                                   double fps);

  Decoder() = default;
  Decoder(Decoder&& o) noexcept;
  Decoder& operator=(Decoder&& o) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // Stops the process and the reader.
  ~Decoder();

  exportrec::ExportClip clip;
  std::optional<Receiver<shell::Bytes>> queue;
  // The last frame received, which requests are answered with; its index is count − 1.
  std::optional<shell::Bytes> current;
  std::uint64_t mode = MODE_RGBA;
  std::shared_ptr<ChildSlot> child;
  std::optional<NamedThread<bool>> reader;
  std::uint64_t count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool eof = false;
  // Frames replaced by a newer one go back to the reader, which fills them again.
  std::optional<Sender<shell::Bytes>> spares;
};

// Starts the process and the reader; no frame is read yet.
std::expected<Decoder, std::string> open_decoder(const std::filesystem::path& ffmpeg,
                                                 const exportrec::ExportClip& clip,
                                                 std::uint32_t width, std::uint32_t height,
                                                 double fps, std::uint64_t mode);

// The frame with that index (a negative index counts as 0), held by the decoder until the next
// request; past the clip's end its last frame. Errors: the start's, "декодер: ни одного кадра
// из {}" (the clip gave no frame at all), "декодер: нет кадра {} из {}".
std::expected<std::span<const std::uint8_t>, std::string> next_video_frame(
    Decoder& decoder, const std::filesystem::path& ffmpeg, std::int64_t index, double fps);

// Stops the process (killed with its group and reaped) and joins the reader; the decoder can be
// started again.
void stop_child(Decoder& decoder);

}  // namespace gpuexport
