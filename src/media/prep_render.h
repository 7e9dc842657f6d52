#pragma once
// The review exchange's renders: a clip re-encoded to its review copy, a montage rendered with
// its nested compositions first. The exchange's preparation worker calls this through its render
// hook; what it needs of the exchange comes in as plain values and seams.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app.h"
#include "src/media/export_records.h"
#include "src/shell/json.h"

namespace ffmpeg {

// The fields of the exchange's preparation record that a render reads.
struct PrepRequest {
  std::string kind;  // "transcode" or "montage", exactly
  jsonx::json snapshot;
  double dur = 0;  // seconds, for the progress of a transcode
  std::string out;
};

// What the exchange lends the render: its file-name rule and its swap of nested references.
struct PrepSeams {
  std::function<std::string(std::string_view)> safe_name;
  std::function<std::expected<void, std::string>(jsonx::json& clips,
                                                 const std::map<std::string, std::string>& paths)>
      remap;
};

// The transcode's parameters as read from the snapshot: a wrong type, a negative or fractional
// number or a missing key takes the default; a number counts by its low 32 bits.
struct TranscodeParams {
  std::string input;
  std::uint32_t w = 2;  // even, at least 2
  std::uint32_t h = 2;
  std::uint32_t kbps = 100;  // at least 100
  std::uint32_t akbps = 64;  // 64..320
};
TranscodeParams transcode_params(const jsonx::json& snapshot);

// The transcode's ffmpeg arguments: H.264 High at exactly w × h in yuv420p, the first video and
// (when there is one) the first audio stream, AAC, the index at the front. The input reaches
// ffmpeg as a file of the media demuxers only (media_input_args).
std::vector<std::string> transcode_args(const TranscodeParams& params,
                                        const std::filesystem::path& out);

// The export driver with the FfmpegState the app holds, into `folder`: the written file's path
// or the driver's text. Not a user export: USER_EXPORTS stays as it is.
std::expected<std::filesystem::path, std::string> export_with_state(
    lib::App& app, const std::string& job, exportrec::ExportSpec spec,
    std::vector<exportrec::ExportClip> clips, std::vector<exportrec::ExportAdjust> adjust,
    const std::filesystem::path& folder);

// Renders the preparation under the progress job "fb-" + key into `out`, overwriting it; blocks
// the calling worker thread until every ffmpeg run has ended. Errors: "out" when `out` has no
// folder, "kind" for another kind, "input" when the transcode's input is not an existing regular
// file, "nested" for a montage clip naming a composition not rendered before it, else the
// tools', the runner's, a record reader's or the export's text. A montage renders its nested
// compositions first, in order, into out's folder (named after the safe key, "-n" and the
// position), and removes them at the end whatever the outcome. The job's latest ratio is forgotten
// at the end, whatever the outcome.
std::expected<void, std::string> prep_render(lib::App& app, const std::string& key,
                                             const PrepRequest& prep, const PrepSeams& seams);

}  // namespace ffmpeg
