// Reads export records from a test script, the way a render snapshot is read: one JSON request
// per line on stdin, one JSON answer per line on stdout. Each request names a reader and gives the
// JSON text to read, which the program's body parser parses first, as a call body's text is.
//   {"read": R, "text": T}        -> {"ok": true} or {"err": "..."}
//   {"same": R, "texts": [T...]}  -> {"equal": bool, "errs": [error or null per text]}
//   {"allowed": true}             -> {"filters": [...], "blend": [...]}
//   {"command": T}                -> {"ok": true} or {"err": "..."}: T as the arguments of an
//                                    ffmpeg_export call, read in the command's order and checked

#include <iostream>
#include <string>
#include <variant>

#include "src/shell/ipc.h"
#include "src/media/export_records.h"

namespace {

using jsonx::json;
using namespace exportrec;

using Record = std::variant<ExportSpec, ExportClip, std::vector<ExportClip>, ExportAdjust,
                            std::vector<ExportAdjust>, std::optional<KeyTracks>,
                            std::vector<Keyframe>, std::optional<GenSpec>, std::optional<SeqSpec>,
                            std::optional<TrkMat>, FxImage, FxSeg, MatteSeg, Request>;

template <class T>
std::expected<Record, std::string> held(Read<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Record(std::move(*r));
}

std::expected<Record, std::string> read(const std::string& reader, const std::string& text) {
  auto parsed = shell::parse_body(text);
  if (!parsed) return std::unexpected("body: " + parsed.error());
  const json& v = *parsed;
  if (reader == "spec") return held(spec_from_value(v));
  if (reader == "clip") return held(read_export_clip(v));
  if (reader == "clips") return held(clips_from_value(v));
  if (reader == "adjust") return held(read_export_adjust(v));
  if (reader == "adjust_list") return held(adjust_from_value(v));
  if (reader == "kf") return held(read_key_tracks(v));
  if (reader == "track") return held(read_keyframes(v));
  if (reader == "gen") return held(read_gen_spec(v));
  if (reader == "seq") return held(read_seq_spec(v));
  if (reader == "trkmat") return held(read_trk_mat(v));
  if (reader == "img") return held(read_fx_image(v));
  if (reader == "fxseg") return held(read_fx_seg(v));
  if (reader == "matteseg") return held(read_matte_seg(v));
  if (reader == "snapshot") return held(request_from_value(v));
  return std::unexpected("no reader " + reader);
}

std::expected<void, std::string> command(const std::string& text) {
  auto parsed = shell::parse_body(text);
  if (!parsed) return std::unexpected(parsed.error());
  constexpr std::string_view name = "ffmpeg_export";
  const json& arguments = *parsed;
  if (auto job = args::read_key<std::string>(arguments, "job", name); !job)
    return std::unexpected(job.error());
  auto spec = spec_arg(arguments, name);
  if (!spec) return std::unexpected(spec.error());
  auto clips = clips_arg(arguments, name);
  if (!clips) return std::unexpected(clips.error());
  auto adjust = adjust_arg(arguments, name);
  if (!adjust) return std::unexpected(adjust.error());
  return check_request(*clips, adjust->value_or(std::vector<ExportAdjust>{}));
}

json answer(const json& step) {
  json out = json::object();
  if (step.contains("read")) {
    auto r = read(step["read"].get<std::string>(), step["text"].get<std::string>());
    if (r)
      out["ok"] = true;
    else
      out["err"] = r.error();
  } else if (step.contains("same")) {
    const std::string reader = step["same"].get<std::string>();
    std::vector<Record> records;
    json errs = json::array();
    for (const json& t : step["texts"]) {
      auto r = read(reader, t.get<std::string>());
      errs.push_back(r ? json(nullptr) : json(r.error()));
      if (r) records.push_back(std::move(*r));
    }
    bool equal = records.size() == step["texts"].size();
    for (std::size_t i = 1; i < records.size(); ++i) equal = equal && records[i] == records[0];
    out["equal"] = equal;
    out["errs"] = errs;
  } else if (step.contains("allowed")) {
    out["filters"] = json::array();
    for (auto name : allowed_filters()) out["filters"].push_back(std::string(name));
    out["blend"] = json::array();
    for (auto name : blend_modes()) out["blend"].push_back(std::string(name));
  } else if (step.contains("command")) {
    auto got = command(step["command"].get<std::string>());
    if (got)
      out["ok"] = true;
    else
      out["err"] = got.error();
  }
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << answer(json::parse(line)).dump() << '\n' << std::flush;
  }
  return 0;
}
