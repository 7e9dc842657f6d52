#pragma once
// GPU export sessions: the registry of running exports by job id, the messages the page's source
// and frame calls queue for an export's thread, and those two raw-body commands.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/media/tools.h"
#include "src/render/channel.h"
#include "src/shell/ipc.h"

// One message of a session queue, handled by the export thread strictly in queue order.
struct ExportMsg {
  // A still picture for the compositor under `handle`: width × height pixels of R, G, B, A.
  struct Source {
    std::uint32_t handle = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    shell::Bytes rgba;
  };
  // Source handles to release.
  struct Drop {
    std::vector<std::uint32_t> handles;
  };
  // One output frame: frame `n` of the export, each pair placing that frame of the video named
  // by the key under the handle, `body` the frame's batch.
  struct Frame {
    std::int64_t n = 0;
    std::vector<std::pair<std::uint32_t, std::string>> vids;
    shell::Bytes body;
  };
  // No more messages follow.
  struct End {};

  std::variant<Source, Drop, Frame, End> kind;
};

namespace gpuexport {

inline constexpr std::size_t SESSION_QUEUE = 3;

inline constexpr std::string_view NOT_BEGUN_TEXT = "экспорт не начат";
inline constexpr std::string_view STOPPED_TEXT = "поток экспорта остановился";
inline constexpr std::string_view NOT_BYTES_TEXT = "тело не байтами";
inline constexpr std::string_view FRAME_NUMBER_TEXT = "заголовок x-n";

// The export thread's failure text, shared between the thread and the commands.
class ErrorSlot {
 public:
  void set(std::string text);
  std::optional<std::string> get();

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
};

using ThreadResult = std::expected<void, std::string>;

// One running export. `cancel` is the job's flag in the FFmpeg layer's job table, so cancelling
// the job there stops the export too; `cancel` and `error` are shared with the export thread.
struct Session {
  Sender<ExportMsg> tx;
  std::filesystem::path out;  // the file the encoder writes, or an image sequence's pattern
  // Where a finished video goes: `out` is a hidden work file beside it until then.
  std::optional<std::filesystem::path> final_out;
  std::string encoder;
  std::string note;    // why the hardware encoder was not used
  std::string native;  // the export thread's startup reply
  std::optional<std::filesystem::path> seq_dir;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ffmpeg::CancelFlag cancel;
  std::shared_ptr<ErrorSlot> error = std::make_shared<ErrorSlot>();
  NamedThread<ThreadResult> thread;  // not joinable until the export thread runs
  std::optional<std::string> hw_slot;
  bool fell_back = false;
};

// What a send needs of a session, copied out under the registry's lock.
struct SessionHandles {
  Sender<ExportMsg> tx;
  ffmpeg::CancelFlag cancel;
  std::shared_ptr<ErrorSlot> error;
};

}  // namespace gpuexport

// The running GPU exports by job id. The lock is held only to look up, copy out, insert or
// remove; never while sending, joining or waiting.
class GpuExportState {
 public:
  // Registers the session. A job id that still has one is refused and the new session handed
  // back: a running export is never replaced.
  std::expected<void, gpuexport::Session> insert(const std::string& job, gpuexport::Session s);
  // Removes the job's session and hands it over.
  std::optional<gpuexport::Session> take(const std::string& job);
  std::optional<gpuexport::SessionHandles> handles(const std::string& job);

 private:
  std::mutex mu_;
  std::map<std::string, gpuexport::Session> sessions_;
};

namespace gpuexport {

// The header as an unsigned 32-bit decimal with an optional "+"; "заголовок {name}" otherwise.
std::expected<std::uint32_t, std::string> header_u32(const shell::Headers& headers,
                                                     std::string_view name);
// "x-job" when present and visible ASCII, else the empty text (no session has that id).
std::string job_header(const shell::Headers& headers);
// "x-n" as a signed 64-bit decimal with an optional sign.
std::expected<std::int64_t, std::string> frame_number(const shell::Headers& headers);
// "x-vids" as [[handle, key], …]; anything else is the empty list.
std::vector<std::pair<std::uint32_t, std::string>> vids_header(const shell::Headers& headers);
// "x-drop" as [handle, …]; anything else is the empty list.
std::vector<std::uint32_t> drop_header(const shell::Headers& headers);

// A raw body as it is, or a JSON array of integers 0–255 as those bytes; the bytes are moved
// out of the payload.
std::expected<shell::Bytes, std::string> body_bytes(shell::Payload& body);

// Queues the message for the job's export thread, waiting while the queue is full.
std::expected<void, std::string> send_to_session(GpuExportState& state, const std::string& job,
                                                 ExportMsg message);

// Stores the export thread's failure text and hands it back as the thread's result.
ThreadResult set_error(ErrorSlot& slot, std::string_view text);

// The prefix of every refusal that means the export cannot take the GPU path.
std::string native_note(std::string_view text);

// Page commands (raw requests).
std::expected<void, std::string> gpu_export_source(GpuExportState& state,
                                                   shell::CallRequest& request);
std::expected<void, std::string> gpu_export_frame(GpuExportState& state,
                                                  shell::CallRequest& request);

}  // namespace gpuexport
