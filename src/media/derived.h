#pragma once
// Files derived from a source (proxies, conversions, stills): written under a fresh work name
// beside their place and renamed there only when whole, one maker at a time per place, and the
// number texts their names and arguments use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app.h"
#include "src/media/runner.h"
#include "src/media/tools.h"

namespace ffmpeg {

// A regular file of more than 0 bytes: the only thing that counts as a finished derived file.
bool whole_file(const std::filesystem::path& p);

// Held while one derived file is made, so two calls for the same place make it once.
class OutputLock {
 public:
  explicit OutputLock(std::shared_ptr<std::mutex> m) : m_(std::move(m)), lock_(*m_) {}

 private:
  std::shared_ptr<std::mutex> m_;  // declared first: outlives the lock on it
  std::unique_lock<std::mutex> lock_;
};
OutputLock lock_output(const std::filesystem::path& final_path);

// A work file beside final_path: "." + its name + "." + random + ".part" + its extension (the
// extension kept so ffmpeg picks the container), created empty. Work files of the same place
// left by an earlier run that was killed are removed first; the caller holds lock_output.
std::expected<std::filesystem::path, std::string> begin_part(
    const std::filesystem::path& final_path);
// Renames the work file onto final_path (a folder or other non-file standing there is set aside
// first), forcing it to disk before when asked: files the user named are; cache files, which are
// made again when lost, are not. The work file is removed when that fails.
enum class Flush { No, Yes };
std::expected<void, std::string> finish_part(const std::filesystem::path& part,
                                             const std::filesystem::path& final_path,
                                             Flush flush = Flush::No);
void drop_part(const std::filesystem::path& part);

// One way of making a derived file: writes into the work file it is given and says whether it ran
// well; an error text stops the tries.
using PartForm = std::function<std::expected<bool, std::string>(const std::filesystem::path& part)>;
// Makes final_path with the first form that leaves a whole work file: each form runs into a work
// file of its own, which is renamed onto final_path when whole and dropped otherwise. True when
// final_path was made, false when no form made it. The caller holds lock_output(final_path).
std::expected<bool, std::string> make_with_first(const std::filesystem::path& final_path,
                                                 const std::vector<PartForm>& forms);

// The same file (device and inode), following links; false when either cannot be read.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// t × 1000 rounded half away from zero; not-a-number gives 0, the ends saturate.
std::int64_t millis_signed(double t);
std::uint64_t millis_unsigned(double t);
// Fixed decimals ("1.5000"); non-finite values give 0 written the same way.
std::string fixed_text(double v, int decimals);
// The shortest decimal that reads back as the same double, never in exponent form ("25",
// "23.976").
std::string shortest_text(double v);

// Runs one encode for the job into a fresh work file beside final_path (args_for builds the
// argument list for that file) and renames the file onto final_path when ffmpeg succeeded; a
// failed, cancelled or killed encode leaves nothing at final_path. The caller holds
// lock_output(final_path). A trial fails quietly (see run_with_progress).
std::expected<void, std::string> encode_to(
    lib::App& app, FfmpegState& state, const std::filesystem::path& ffmpeg,
    const std::function<std::vector<std::string>(const std::filesystem::path&)>& args_for,
    double duration, const std::string& job, const std::filesystem::path& final_path,
    Flush flush = Flush::No, Attempt attempt = Attempt::Final);

}  // namespace ffmpeg
