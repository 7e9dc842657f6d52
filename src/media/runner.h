#pragma once
// The one runner of the long ffmpeg jobs: progress events, cancellation, the useful part of the
// error output and the full log of a failed run.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/app.h"
#include "src/media/tools.h"
#include "src/platform/process.h"

namespace ffmpeg {

// What is left to do after a run that ffmpeg ended well (the result checked and put in place):
// its failure is the run's.
using Finish = std::function<std::expected<void, std::string>()>;

// Runs ffmpeg with args plus the progress channel and blocks until it has ended (worker
// threads only). `output`, when given, is deleted after a failed or cancelled run, but only
// when this run created it; an output that is one of the inputs is refused before the start.
// The final progress event comes after `finish`, so it tells the outcome the caller answers.
// A trial (a hardware encoder the caller falls back from) that fails sends no final event and
// writes no error log: the job goes on with the next attempt.
enum class Attempt { Final, Trial };
std::expected<void, std::string> run_with_progress(lib::App& app, FfmpegState& state,
                                                   const std::filesystem::path& ffmpeg,
                                                   std::vector<std::string> args, double duration,
                                                   const std::string& job,
                                                   std::optional<std::filesystem::path> output,
                                                   const Finish& finish = {},
                                                   Attempt attempt = Attempt::Final);

// A child outside the job tables (no progress, no final event) that a job's cancel flag still
// ends: once the flag is set its whole group is killed and the answer is "cancelled". Both
// outputs are read to their end; the system's error text when it cannot start. A null flag is
// never set.
struct Watched {
  platform::Exit exit;
  std::string out;
  std::string err;
};
std::expected<Watched, std::string> run_watched(const std::vector<std::string>& argv,
                                                const CancelFlag& flag);

// Graphs longer than this go through a file.
inline constexpr std::size_t INLINE_GRAPH_MAX = 8000;
// Moves a graph longer than INLINE_GRAPH_MAX out of the argument list into a private file read
// with the tools' script option (no argument may pass the system's limit); the file goes with
// the object.
class GraphFile {
 public:
  GraphFile(std::vector<std::string>& args, FfmpegState& state);
  ~GraphFile() { drop(); }
  GraphFile(const GraphFile&) = delete;
  GraphFile& operator=(const GraphFile&) = delete;
  void drop();

 private:
  std::optional<std::filesystem::path> path_;
};
inline constexpr std::size_t KEPT_LINES = 4000;

inline constexpr std::string_view FAILED_TEXT =
    "Рендер не удался — ffmpeg отказал на одном из шагов. Попробуйте другой кодек или отключите "
    "аппаратное кодирование.";
// A failed run that printed nothing useful.
inline constexpr std::string_view EXITED_WITH_ERROR_TEXT = "ffmpeg завершился с ошибкой";
inline constexpr std::string_view SAME_FILE_TEXT = "файл результата — один из исходных файлов: ";

// The input arguments of a file from the page: only the file protocol, the path as "file:" +
// absolute path.
std::vector<std::string> input_args(std::string_view path);
// The demuxers of the media the page offers. Any other format a file turns out to be (a playlist
// or a concat list named like a video) is refused by ffmpeg before it reads through it.
inline constexpr std::string_view MEDIA_DEMUXERS =
    "mov,matroska,mpegts,avi,wav,mp3,flac,ogg,aac,image2,gif,png_pipe,jpeg_pipe,webp_pipe,"
    "bmp_pipe,gif_pipe,tiff_pipe,svg_pipe";
// input_args with the demuxers limited to MEDIA_DEMUXERS.
std::vector<std::string> media_input_args(std::string_view path);

bool meaningful_line(std::string_view line);
std::vector<std::string> meaningful_lines(const std::vector<std::string>& lines);
std::string error_tail(const std::vector<std::string>& lines);
// "last-render-error.log" under <root>/files/_export: its path, or nothing.
std::optional<std::string> write_error_log(const std::vector<std::string>& args,
                                           const std::vector<std::string>& lines);
// What the user reads of a failed ffmpeg: what to try, the tail of its error lines, and where
// the full log lies when one was written.
std::string failed_run_text(std::string_view tail, const std::optional<std::string>& log);

// Reads a pipe to its end line by line (invalid UTF-8 replaced), calling `line` for each; the
// descriptor is closed at the end.
void read_lines(int fd, const std::function<void(std::string&&)>& line);

}  // namespace ffmpeg
