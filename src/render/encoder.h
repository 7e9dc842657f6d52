#pragma once
// The export's encoder: one ffmpeg that reads raw frames on its standard input and writes the
// export file, fed by a writer thread through a bounded queue, its error output kept for the
// user's error text and the full log; the trial run that tells whether an encoder opens here,
// and the process-wide count of hardware encoding sessions per card family.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/process.h"
#include "src/render/channel.h"
#include "src/shell/ipc.h"

namespace gpuexport {

// Frames queued for the writer, the one it writes included: with the one the export thread
// makes, at most this many plus one finished frames are in memory.
inline constexpr std::size_t FRAME_QUEUE = 3;

inline constexpr std::string_view ENCODER_CLOSED_TEXT = "кодер закрыт";
inline constexpr std::string_view FRAME_REFUSED_TEXT = "кодер не принял кадр";
inline constexpr std::string_view NOT_OPENED_TEXT = "кодер не открылся";

// The raw pixel format the encoder's input is declared with. Kind 1 "rgba" (4 bytes a pixel,
// R, G, B, A), kind 2 "rgba64le" (the same in 16-bit little-endian samples), kind 0 the planar
// floats "gbrapf32le" (planes G, B, R, A) and "gbrpf32le" (G, B, R) of 32-bit little-endian
// samples. Rows run top to bottom.
struct PipeFormat {
  std::uint8_t kind = 1;
  std::string_view name;
  std::uint32_t bytes_per_pixel = 4;
  bool operator==(const PipeFormat&) const = default;
};
// EXR (`codec` "exr" in any case) takes the planar floats, with alpha when the export has it;
// other codecs take 16-bit samples for 16 and 32 bits a channel, else 8-bit.
PipeFormat pipe_pix_fmt(std::uint32_t bits, std::string_view codec, bool alpha);

class Encoder {
 public:
  // Starts the program with the arguments: input a pipe, output discarded, error output read.
  static std::expected<Encoder, std::string> spawn(const std::filesystem::path& ffmpeg,
                                                   const std::vector<std::string>& args);

  Encoder(Encoder&& o) noexcept;
  Encoder& operator=(Encoder&& o) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // An encoder neither finished nor killed is killed.
  ~Encoder();

  // A buffer of `size` bytes for the next frame: one the writer has written, when one is back,
  // else a new one. Its bytes are left as they were; the caller overwrites them all.
  shell::Bytes frame_buffer(std::size_t size);
  // Moves the frame to the writer, waiting while FRAME_QUEUE frames are queued or written.
  std::expected<void, std::string> send(shell::Bytes frame);
  // Lets the writer drain the queue and close the input, then waits for the process: nothing
  // when the encoding succeeded, else the failure lines.
  std::optional<std::vector<std::string>> finish();
  // Stops the process and its group at once and waits for it and the writer.
  void kill();

  // The process id, which is also its group's (it stays after the process has been reaped).
  pid_t pid() const { return pid_; }

 private:
  Encoder() = default;
  void keep_writer_result(std::optional<std::expected<void, std::string>> r);

  std::optional<Sender<shell::Bytes>> queue_;
  Receiver<shell::Bytes> spares_;
  platform::Child child_;
  pid_t pid_ = -1;
  std::optional<platform::Exit> exit_;
  NamedThread<std::expected<void, std::string>> writer_;
  std::optional<std::string> writer_error_;
  NamedThread<std::vector<std::string>> reader_;
  bool done_ = true;
};

// The user's text of an encoder failure: the tail of its lines and the path of the full log
// (files/_export/last-render-error.log under the storage root) when it could be written.
std::string with_full_log(const std::vector<std::string>& args,
                          const std::vector<std::string>& lines);

// Takes a session slot of the encoder's card family ("nvenc", "qsv", "amf"): the family, nothing
// when the encoder needs none, or the refusal when the family's sessions are all held.
std::expected<std::optional<std::string>, std::string> take_hw_slot(std::string_view encoder);
// Gives a slot back; nothing for none, and a count never goes below 0.
void release_hw_slot(const std::optional<std::string>& family);

// A short run of the encoder on a black picture of the size: success, or why it does not open.
std::expected<void, std::string> test_encoder(const std::filesystem::path& ffmpeg,
                                              std::string_view encoder, std::uint32_t width,
                                              std::uint32_t height);

}  // namespace gpuexport
