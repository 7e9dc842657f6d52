// The media jobs' rules (cache names, frame lists, argument lists, stretches, fallbacks, bucket
// peaks, where a destination may lie, work files) and, against Debian's real ffmpeg, progress,
// cancel and the hardware fallback that is remembered.

#include "src/media/jobs.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include "src/core/fileio.h"
#include "src/core/grants.h"
#include "src/media/derived.h"
#include "src/media/encoders.h"
#include "src/media/graph_time.h"
#include "src/media/progress.h"
#include "src/media/proxy.h"
#include "src/media/stills.h"
#include "tests/media/fakes.h"

namespace {

namespace fs = std::filesystem;
using jsonx::json;
using media_test::eventually;
using testing_support::put_file;

// Values that slip through ordinary range tests: NaN fails every ordered comparison, and infinity
// stays infinite however often it is halved.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// True when the words stand next to each other in this order, so an option is checked together
// with its own value. Two words that are both present but apart do not match.
bool has_seq(const ffmpeg::Args& a, std::initializer_list<std::string_view> seq) {
  std::vector<std::string_view> want(seq);
  // The bound is a sum, not a.size() - want.size(): with fewer arguments than wanted words the
  // unsigned difference would wrap to a huge number and the loop would read past the end.
  for (std::size_t i = 0; i + want.size() <= a.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < want.size() && all; ++k) all = a[i + k] == want[k];
    if (all) return true;
  }
  return false;
}
// Compares whole arguments, not parts of them, so a filter text has to be given in full to be
// found.
bool has(const ffmpeg::Args& a, std::string_view word) {
  return std::find(a.begin(), a.end(), word) != a.end();
}

TEST(ProxyName, LowerCasedPathThenSizeAndModificationSecond) {
  // The fixed value holds while no file exists at this path: the name of an existing file also
  // depends on its size and modification time, as the rest of the test shows.
  EXPECT_EQ(ffmpeg::proxy_name("/tmp/a.mov"), "3e9f12a3402098cf");
  EXPECT_EQ(ffmpeg::proxy_name("/TMP/A.MOV"), "3e9f12a3402098cf");

  testing_support::TempDir dir;
  const fs::path f = dir.path() / "Clip.MOV";
  put_file(f, "abc");
  // Sets access and modification time alike. The ASSERT inside leaves just this lambda when it
  // fails, not the test.
  auto set_mtime = [&](long sec, long nsec) {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  };
  set_mtime(1'700'000'000, 100);
  const std::string first = ffmpeg::proxy_name(f.string());
  EXPECT_NE(first, ffmpeg::proxy_name((dir.path() / "missing.mov").string()));
  std::string upper = f.string();
  // The cast comes first because toupper is undefined for a negative char, which a non-ASCII byte
  // of the path can be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Another spelling of the same path that does not exist names only the text.
  EXPECT_NE(first, ffmpeg::proxy_name(upper));
  set_mtime(1'700'000'000, 900'000'000);  // the same second
  EXPECT_EQ(ffmpeg::proxy_name(f.string()), first);
  set_mtime(1'700'000'001, 0);
  const std::string touched = ffmpeg::proxy_name(f.string());
  EXPECT_NE(touched, first);
  put_file(f, "abcd");
  // Writing the file moved its time to now. Putting the same second back leaves the size, 3 bytes
  // against 4, as the one difference from the previous name.
  set_mtime(1'700'000'001, 0);
  EXPECT_NE(ffmpeg::proxy_name(f.string()), touched);
}

// The digits between prefix and suffix may have any width, whatever the pattern's own says:
// f_12.png matches f_%04d.png. The order is that of the text, not of the number, so f_12.png comes
// before f_9.png.
TEST(SequenceFiles, PrefixDigitsSuffixSortedByName) {
  testing_support::TempDir dir;
  for (const char* n : {"f_0002.png", "f_0001.png", "f_12.png", "f_9.png", "f_x1.png", "f_.png",
                        "g_0001.png", "f_0003.jpg"})
    put_file(dir.path() / n, "x");
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"f_%04d.png", {"f_0001.png", "f_0002.png", "f_12.png", "f_9.png"}},
      {"f_%d.png", {"f_0001.png", "f_0002.png", "f_12.png", "f_9.png"}},
      {"f_0001.png", {}},  // no counter
      {"f_%x.png", {}},    // no letter d after the percent sign
      {"g_%03d.png", {"g_0001.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::string> got;
    for (const auto& p : ffmpeg::sequence_files(dir.path(), c.pattern))
      got.push_back(p.filename().string());
    EXPECT_EQ(got, c.names);
  }
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(ffmpeg::sequence_files(dir.path() / "none", "f_%d.png").empty());
}

TEST(ProxyArgs, OrdinaryViewAndShareForms) {
  const ffmpeg::Args in = {"-i", "src"};
  // The last argument has three states. Without a value the filter is the bare scale; true names
  // bt709 on both sides and tags the result; false leaves the input matrix to ffmpeg as auto.
  auto plain = ffmpeg::proxy_filter(in, "/o.mp4", false, false, std::nullopt);
  EXPECT_TRUE(has_seq(plain, {"-vf", "scale=-2:min(720\\,ih)", "-c:v", "libx264"}));
  EXPECT_FALSE(has(plain, "-color_primaries"));
  EXPECT_EQ(plain.back(), "/o.mp4");
  auto tagged = ffmpeg::proxy_filter(in, "/o.mp4", false, true, true);
  EXPECT_TRUE(has(tagged,
                  "scale=-2:min(720\\,ih):in_color_matrix=bt709:out_color_matrix=bt709:"
                  "out_range=tv,setparams=colorspace=bt709:color_primaries=bt709:"
                  "color_trc=bt709:range=tv"));
  EXPECT_TRUE(has_seq(tagged, {"-fps_mode", "cfr", "-r", "30"}));
  auto alpha = ffmpeg::proxy_filter(in, "/o.webm", true, false, false);
  EXPECT_TRUE(has_seq(alpha, {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p"}));
  EXPECT_TRUE(has_seq(alpha, {"-c:a", "libopus"}));
  // Index 3 is the filter text: the two input words take 0 and 1, and "-vf" takes 2. Longer input
  // arguments would move it.
  EXPECT_NE(alpha[3].find("in_color_matrix=auto"), std::string::npos);

  // For a source of variable rate the view proxy gets a fixed one: the probed rate with three
  // decimals, or 30 when the probe gave 0. Each expected run is contiguous, so it also pins the
  // rate directly before the encoder and its quality options.
  ffmpeg::MediaProbe p;
  p.vfr = true;
  p.fps = 29.97;
  struct Case {
    std::string encoder;
    double fps;
    std::vector<std::string_view> expect;
  };
  const Case cases[] = {
      {"h264_nvenc", 29.97, {"-r", "29.970", "-c:v", "h264_nvenc", "-preset", "p4"}},
      {"h264_qsv", 0, {"-r", "30", "-c:v", "h264_qsv", "-global_quality", "23"}},
      {"libx264", 25, {"-r", "25.000", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    p.fps = c.fps;
    auto a = ffmpeg::view_proxy_args(in, "/v.mp4", p, c.encoder);
    std::vector<std::string_view> got(a.begin(), a.end());
    auto it = std::search(got.begin(), got.end(), c.expect.begin(), c.expect.end());
    EXPECT_NE(it, got.end());
    EXPECT_TRUE(has_seq(a, {"-b:a", "192k"}));
  }
}

TEST(ProxyArgs, AnImageSequenceIsAFileInputAsEveryOther) {
  const exportrec::SeqSpec seq{"/shots/take 1", "f_%04d.png", 7, 24};
  const ffmpeg::Args in = ffmpeg::sequence_input(seq, 24);
  EXPECT_TRUE(has_seq(in, {"-f", "image2", "-framerate", "24", "-start_number", "7"}));
  const ffmpeg::Args file = ffmpeg::input_args("/shots/take 1/f_%04d.png");
  // Guards the next line, which steps back from the end by the length of the file arguments and
  // would leave the list if it were shorter.
  ASSERT_GE(in.size(), file.size());
  // The sequence's arguments must end in exactly what an ordinary file gets, with the image2
  // options in front of them, so both forms of input are opened alike.
  EXPECT_TRUE(std::equal(file.begin(), file.end(), in.end() - static_cast<long>(file.size())));
  EXPECT_EQ(in.back(), "file:/shots/take 1/f_%04d.png");
  // A "%" of the folder's own is no counter.
  const exportrec::SeqSpec odd{"/shots/100%", "f_%04d.png", 0, 24};
  // image2 reads the whole path as a pattern, folder included, so a literal percent sign has to be
  // doubled there while the one in the file name stays a counter.
  EXPECT_EQ(ffmpeg::sequence_input(odd, 24).back(), "file:/shots/100%%/f_%04d.png");
}

TEST(HardwareFallback, FailedEncodersAreSkippedUntilExit) {
  // The failures are remembered for the whole process. They are cleared here and again at the end
  // so that neither an earlier test nor this one changes which encoder another test gets.
  ffmpeg::forget_hw_failures_for_test();
  const fs::path ff = "/opt/ff/ffmpeg";
  const std::vector<std::string> listed = {"h264_videotoolbox", "h264_nvenc"};
  // The choice follows the program's own preference, not the order of the list: h264_nvenc wins
  // although it stands second.
  EXPECT_EQ(ffmpeg::view_hw_encoder(ff, listed), "h264_nvenc");
  ffmpeg::note_hw_failure(ff, "h264_nvenc");
  EXPECT_EQ(ffmpeg::view_hw_encoder(ff, listed), "h264_videotoolbox");
  // A failure is tied to the path of the ffmpeg that had it, so another build still gets its first
  // choice.
  EXPECT_EQ(ffmpeg::view_hw_encoder("/other/ffmpeg", listed), "h264_nvenc");
  ffmpeg::note_hw_failure(ff, "h264_videotoolbox");
  EXPECT_EQ(ffmpeg::view_hw_encoder(ff, listed), "");
  EXPECT_EQ(ffmpeg::view_hw_encoder(ff, {}), "");
  ffmpeg::forget_hw_failures_for_test();
}

// Factors of 2 or 0.5 are taken off until the rest lies within 0.5 to 2, both ends included, and
// the rest is written last with six decimals. So 0.1 becomes 0.2, 0.4, then 0.8 after three
// halves, and 4 stops at 2 after one double. Zero and infinity would never reach that range, so
// they fall back to 1.
TEST(Atempo, ChainsWithinHalfAndDouble) {
  const std::pair<double, std::string> cases[] = {
      {1, "atempo=1.000000"},
      {1.5, "atempo=1.500000"},
      {2, "atempo=2.000000"},
      {3, "atempo=2,atempo=1.500000"},
      {4, "atempo=2,atempo=2.000000"},
      {8, "atempo=2,atempo=2,atempo=2.000000"},
      {0.3, "atempo=0.5,atempo=0.600000"},
      {0.25, "atempo=0.5,atempo=0.500000"},
      {0.1, "atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.800000"},
      // Not a positive number: would never settle.
      {kNaN, "atempo=1.000000"},
      {kInf, "atempo=1.000000"},
      {0, "atempo=1.000000"},
  };
  for (const auto& [speed, want] : cases) EXPECT_EQ(ffmpeg::atempo_chain(speed), want) << speed;
}

TEST(Interpret, FolderNamesAndArguments) {
  const std::string src = "/nowhere/clip.mov";
  const std::string name = ffmpeg::proxy_name(src);
  struct Folder {
    double fps;
    std::string alpha;
    std::uint32_t loops;
    std::string tail;
  };
  // The tail is the rate in thousandths, the alpha word and the loop count. 23.976 gives 23976 and
  // a rate that is not a number gives 0. Loops of 0 become 1 and 5000 becomes 1000. The alpha word
  // is matched with its case, so "Premul" counts as straight, as the empty word does.
  const Folder folders[] = {{23.976, "premul", 0, "-23976-premul-1"},
                            {29.97, "Premul", 5000, "-29970-straight-1000"},
                            {25, "", 3, "-25000-straight-3"},
                            {kNaN, "ignore", 1, "-0-ignore-1"}};
  for (const auto& f : folders)
    EXPECT_EQ(ffmpeg::interpret_folder(src, f.fps, f.alpha, f.loops), "interp-" + name + f.tail);

  struct Case {
    std::string what;
    std::string alpha;
    std::uint32_t loops;
    double src_fps, fps;
    bool audio, has_alpha;
    // Each inner list must appear as one contiguous run, but the runs may stand anywhere relative
    // to each other.
    std::vector<std::vector<std::string_view>> present;
    std::vector<std::string_view> absent;
  };
  // -stream_loop counts the repeats after the first play, so 2 loops give 1 and a single loop
  // needs no option. Going from 25 to 50 doubles the speed, hence atempo 2. A rate that differs by
  // a rounding error, was not probed or is not a number leaves the timing alone. Inverting runs
  // through a labelled graph, which is why -vf must be absent there.
  const Case cases[] = {
      {"retimed with audio, looped",
       "",
       2,
       25,
       50,
       true,
       false,
       {{"-stream_loop", "1", "-r", "50"},
        {"-vf", "format=yuv422p10le", "-map", "0:v:0", "-map", "0:a:0?"},
        {"-profile:v", "3", "-af", "atempo=2.000000", "-c:a", "pcm_s16le"}},
       {"-alpha_bits", "-an"}},
      {"same rate, one loop, no audio",
       "",
       1,
       25,
       25.0000001,
       false,
       false,
       {{"-an"}},
       {"-stream_loop", "-r", "-af"}},
      {"no probed rate", "", 1, 0, 30, true, false, {{"-c:a", "pcm_s16le"}}, {"-r", "-af"}},
      {"requested rate not a number", "", 1, 25, kNaN, true, false, {{"-map"}}, {"-r", "-af"}},
      {"no alpha in the source ignores the word",
       "premul",
       1,
       25,
       25,
       false,
       false,
       {{"format=yuv422p10le"}, {"-profile:v", "3"}},
       {"-alpha_bits"}},
      {"ignore drops alpha",
       "ignore",
       1,
       25,
       25,
       false,
       true,
       {{"-profile:v", "3"}},
       {"-alpha_bits"}},
      {"straight",
       "Premul",
       1,
       25,
       25,
       false,
       true,
       {{"-vf", "format=yuva444p10le"}, {"-profile:v", "4", "-alpha_bits", "16"}},
       {}},
      {"invert through a graph",
       "invert",
       1,
       25,
       25,
       false,
       true,
       {{"-filter_complex"}, {"-map", "[iv]", "-c:v", "prores_ks", "-profile:v", "4"}},
       {"-vf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = ffmpeg::interpret_args(src, c.alpha, c.loops, c.src_fps, c.fps, c.audio, c.has_alpha,
                                    "/out.mov");
    for (const auto& seq : c.present) {
      std::vector<std::string_view> got(a.begin(), a.end());
      EXPECT_NE(std::search(got.begin(), got.end(), seq.begin(), seq.end()), got.end())
          << seq.front();
    }
    for (auto word : c.absent) EXPECT_FALSE(has(a, word)) << word;
    EXPECT_EQ(a.back(), "/out.mov");
  }
  // Premultiplied colour is divided by its alpha on the 16-bit scale: red 16384 under alpha 32768
  // becomes about 32767. max(alpha,1) avoids a division by zero where the picture is fully
  // transparent, and min keeps colour brighter than its alpha from passing 65535.
  auto premul = ffmpeg::interpret_args(src, "premul", 1, 25, 25, false, true, "/o.mov");
  EXPECT_TRUE(has(premul,
                  "format=gbrap16le,geq=r='min(65535,r(X,Y)*65535/max(alpha(X,Y),1))':"
                  "g='min(65535,g(X,Y)*65535/max(alpha(X,Y),1))':"
                  "b='min(65535,b(X,Y)*65535/max(alpha(X,Y),1))':a='alpha(X,Y)',"
                  "format=yuva444p10le"));
}

TEST(Reverse, StretchLimitNamesAndArguments) {
  struct Case {
    double in, out;
    std::optional<std::pair<double, double>> stretch;  // start, length
    std::string error;
  };
  // The length in the message is rounded to whole seconds, but the limit is tested on the
  // unrounded one. A stretch of 120.4 s is therefore refused with a text that says 120.
  const std::string limit120 =
      "Развернуть можно отрезок до 120 с — этот 120 с. Разрежьте клип короче.";
  // The start is raised to 0 before the length is taken: -200 to 10 is a stretch of 10 s, not 210,
  // and so stays under the limit. NaN at either end counts as an empty range.
  const Case cases[] = {
      {2.5, 2.5, std::nullopt, "пустой диапазон"},
      {3, 2, std::nullopt, "пустой диапазон"},
      {0, 120, std::pair{0.0, 120.0}, ""},
      {0, 120.4, std::nullopt, limit120},
      {0, 135.7, std::nullopt,
       "Развернуть можно отрезок до 120 с — этот 136 с. Разрежьте клип короче."},
      {0, 120.5, std::nullopt, limit120},  // a tie goes to the even number
      // A negative start reads from 0 up to out, not past it.
      {-1, 4, std::pair{0.0, 4.0}, ""},
      {-200, 10, std::pair{0.0, 10.0}, ""},
      {kNaN, 4, std::nullopt, "пустой диапазон"},
      {0, kNaN, std::nullopt, "пустой диапазон"},
      {-kInf, 4, std::pair{0.0, 4.0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " " << c.out);
    auto s = ffmpeg::reverse_stretch(c.in, c.out);
    if (c.stretch) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->start, c.stretch->first);
      EXPECT_EQ(s->length, c.stretch->second);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    }
  }
  auto s = ffmpeg::reverse_stretch(1.0005, 2.5);
  ASSERT_TRUE(s);
  const std::string name = ffmpeg::reverse_file_name("/x.mov", *s);
  // The name holds start and end in rounded milliseconds, not start and length: 1.0005 s becomes
  // 1001, and 1.0005 + 1.4995 gives 2500.
  EXPECT_EQ(name, "rev-" + ffmpeg::proxy_name("/x.mov") + "-1001-2500.mp4");
  auto a = ffmpeg::reverse_args("/x.mov", *s, "/o.mp4");
  // The command keeps the exact times; the rounding concerns the name alone.
  EXPECT_TRUE(has_seq(a, {"-ss", "1.0005", "-t", "1.4995"}));
  EXPECT_TRUE(has_seq(a, {"-vf", "reverse,scale=-2:min(720\\,ih)", "-af", "areverse"}));
  EXPECT_EQ(ffmpeg::reverse_file_name("/x.mov", {0, 4}),
            "rev-" + ffmpeg::proxy_name("/x.mov") + "-0-4000.mp4");
}

TEST(Share, SizeCapAndOutputNames) {
  // A limit of 0 means no limit, so -fs is left out altogether.
  auto none = ffmpeg::share_video_args("/s.mov", false, 0, "/o.mp4");
  EXPECT_FALSE(has(none, "-fs"));
  EXPECT_FALSE(has(none, "-fps_mode"));
  auto capped = ffmpeg::share_video_args("/s.mov", true, 1'000'000, "/o.mp4");
  // The limit passed to ffmpeg is the given one plus 1024 bytes: 1000000 becomes 1001024.
  EXPECT_TRUE(has_seq(capped, {"-fs", "1001024", "-y", "/o.mp4"}));
  EXPECT_TRUE(has_seq(capped, {"-fps_mode", "cfr", "-r", "30"}));
  // At the top of the range the addition has to stop at the maximum. Wrapping round would turn the
  // largest limit into one of 1023 bytes.
  auto top = ffmpeg::share_video_args("/s.mov", false, std::numeric_limits<std::uint64_t>::max(),
                                      "/o.mp4");
  EXPECT_TRUE(has_seq(top, {"-fs", "18446744073709551615"}));
  // The longer side is held to 1280 and never enlarged, and -2 makes the other follow the aspect
  // ratio as an even number: 1920x1080 becomes 1280x720, and 1080x1920 becomes 720x1280.
  EXPECT_TRUE(has(capped,
                  "scale=w='if(gt(iw\\,ih)\\,min(1280\\,iw)\\,-2)':"
                  "h='if(gt(iw\\,ih)\\,-2\\,min(1280\\,ih))'"));
  EXPECT_EQ(ffmpeg::share_proxy_path("/d/clip.mov", false), "/d/clip.mp4");
  EXPECT_EQ(ffmpeg::share_proxy_path("/d/clip.mov", true), "/d/clip.webm");
  EXPECT_EQ(ffmpeg::share_proxy_path("/d/clip", false), "/d/clip.mp4");
}

TEST(Strip, FallbackTimes) {
  struct Case {
    double t;
    std::optional<double> duration;
    std::vector<double> want;
  };
  // The times to try when no picture came at t. For 12 in a file of 10 s that is first 9.9, just
  // before the end, then 0.5, 2 and 8 s before t. Times below 0 collapse into a single 0, so 1
  // gives 0.5 and 0. From t = 0 there is nothing earlier left, unless the file is so short that
  // its end is tried, as with 0.04.
  const Case cases[] = {
      {12, 10, {9.9, 11.5, 10, 4}},
      {1, 2, {0.5, 0}},
      {1, std::nullopt, {0.5, 0}},
      {0, 10, {}},
      {0, 0.04, {0}},
      {10, 10, {9.9, 9.5, 8, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto got = ffmpeg::fallback_times(c.t, c.duration);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9);
  }
}

// The levels of the samples as the command reads ffmpeg's output: held in memory up to a point
// (every split is tried, a sample cut in two among them), the rest from an anonymous file. Every
// split must give the same levels; those are the answer.
std::vector<float> peaks(const std::vector<std::int16_t>& samples, std::uint64_t buckets,
                         bool odd_byte = false) {
  std::string bytes;
  // Each sample is laid out as two bytes, the low one first, whatever the byte order of the
  // machine.
  for (auto s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  if (odd_byte) bytes.push_back('\x7f');
  std::optional<std::vector<float>> first;
  // The last split is forced odd by the | 1, so that it falls inside a sample: of 20 bytes, 11 are
  // held, which is five samples and the low byte of the sixth.
  for (const std::size_t held : {bytes.size(), std::size_t{0}, bytes.size() / 2 | 1}) {
    // With no samples the odd split is 1, more than there is to hold.
    if (held > bytes.size()) continue;
    int fd = held < bytes.size() ? ::memfd_create("wave", 0) : -1;
    if (fd >= 0) {
      // Writing leaves the file offset at the end, so it is rewound before the reader gets the
      // descriptor.
      EXPECT_EQ(storage::write_all(fd, std::string_view(bytes).substr(held)), 0);
      ::lseek(fd, 0, SEEK_SET);
    }
    // The total covers memory and file together, not just what is left in the file.
    auto r = ffmpeg::bucket_peaks({reinterpret_cast<const std::uint8_t*>(bytes.data()), held}, fd,
                                  bytes.size(), buckets);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(r) << held;
    if (!r) return {};
    if (!first)
      first = *r;
    else
      EXPECT_EQ(*r, *first) << "held " << held << " of " << bytes.size();
  }
  return *first;
}

TEST(Waveform, BucketPeaks) {
  std::vector<std::int16_t> second(8000);
  // The peak is the last of each bucket's 500 samples and differs from bucket to bucket. A
  // boundary off by one would put it into the neighbour and change two levels.
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = static_cast<std::int16_t>((i % 500) == 499 ? 1000 + i / 500 : 7);
  auto l = peaks(second, 16);
  ASSERT_EQ(l.size(), 16u);
  for (std::size_t b = 0; b < 16; ++b) EXPECT_FLOAT_EQ(l[b], (1000.0f + b) / 32768.0f) << b;

  // Fewer samples than buckets: each sample gets a bucket of its own and the remaining six stay 0.
  // The stray byte at the end must not count as an eleventh sample.
  std::vector<std::int16_t> ten = {100, -200, 300, -400, 500, -600, 700, -800, 900, -32768};
  auto few = peaks(ten, 16, true);
  ASSERT_EQ(few.size(), 16u);
  for (std::size_t b = 0; b < 9; ++b) EXPECT_FLOAT_EQ(few[b], (100.0f * (b + 1)) / 32768.0f);
  // The magnitude of -32768 does not fit in 16 bits, so it has to be taken in a wider type. It is
  // the one sample value that reaches exactly 1.
  EXPECT_EQ(few[9], 1.0f);
  for (std::size_t b = 10; b < 16; ++b) EXPECT_EQ(few[b], 0.0f);

  EXPECT_EQ(peaks({32767}, 0)[0], 32767.0f / 32768.0f);
  // The level is written with the digits a float needs. As a double the same value would print as
  // 0.999969482421875.
  EXPECT_EQ(ffmpeg::level_json(32767.0f / 32768.0f).dump(), "0.9999695");
  EXPECT_EQ(ffmpeg::level_json(1.0f).dump(), "1.0");
  EXPECT_TRUE(peaks({}, 16, true).empty());  // one stray byte is no sample

  struct Count {
    std::uint64_t buckets;
    std::size_t samples, levels;
  };
  // Bucket counts of 0 and 10 are raised to 16, and 1000000 is lowered to 400000. With 400001
  // samples one bucket has to take two, and none may stay empty.
  for (const Count c : {Count{0, 100, 16}, Count{10, 100, 16}, Count{1'000'000, 400'001, 400'000},
                        Count{1'000'000, 3, 400'000}}) {
    SCOPED_TRACE(c.buckets);
    std::vector<std::int16_t> s(c.samples, 16384);
    auto got = peaks(s, c.buckets);
    ASSERT_EQ(got.size(), c.levels);
    // Every bucket holds a sample while there are enough of them; the rest stay 0.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], i < c.samples ? 0.5f : 0.0f) << i;
  }
}

class Dest : public ::testing::Test {
 protected:
  // The members are initialised in this order, and each path is built from the one before it, so
  // the order must stay.
  testing_support::DataHome home;
  fs::path root = home.with_root();
  fs::path exports = root / "files" / "_export";
  testing_support::TempDir elsewhere;
};

TEST_F(Dest, ChosenInSaveDialogOrInsideTheExportFolderAndNeverTheSource) {
  fs::create_directories(exports);
  const fs::path src = exports / "clip.mp4";
  put_file(src, "video");
  // A second name of the source's own file. Comparing paths would not notice it, yet writing there
  // would overwrite the source.
  fs::create_hard_link(src, exports / "hard.mp4");
  // A link inside the export folder that leads out of it: a path below it begins like an allowed
  // one but ends elsewhere.
  fs::create_directory_symlink(elsewhere.path(), exports / "out");
  const fs::path chosen = elsewhere.path() / "picked.mp4";
  // The grant covers this exact path. Its neighbour other.mp4 in the same folder stays refused.
  grants::note_save_choice(chosen.string());
  struct Case {
    fs::path dest;
    std::string error_starts;  // empty: allowed
  };
  // Folders that do not exist yet are allowed inside the export folder. A path with ".." is
  // refused even though it resolves to the granted file, and _export.mp4 is refused because
  // sharing the folder's name as a prefix does not put it inside.
  const Case cases[] = {
      {exports / "a.mp4", ""},
      {exports / "new" / "deep" / "a.mp4", ""},
      {chosen, ""},
      {elsewhere.path() / "a" / ".." / "picked.mp4", "путь"},
      {elsewhere.path() / "other.mp4", std::string(ffmpeg::DEST_REFUSED_TEXT)},
      {exports / "out" / "escape.mp4", std::string(ffmpeg::DEST_REFUSED_TEXT)},
      {root / "files" / "_export.mp4", std::string(ffmpeg::DEST_REFUSED_TEXT)},
      {"relative.mp4", "путь"},
      {src, "файл результата — один из исходных файлов"},
      {exports / "hard.mp4", "файл результата — один из исходных файлов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto r = ffmpeg::check_dest(src.string(), c.dest);
    if (c.error_starts.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // The expected text may stand anywhere in the error, not just at its start.
      EXPECT_NE(r.error().find(c.error_starts), std::string::npos) << r.error();
    }
  }
}

TEST(WorkFiles, LeftoversGoFoldersAreSetAsideAndOnlyWholeFilesCount) {
  testing_support::TempDir dir;
  const fs::path final_path = dir.path() / "abc.mp4";
  // A work file is named with a dot, the final name, six random characters, ".part" and the
  // extension. The second file differs in the final name alone, so the clearing must match that
  // name in full.
  put_file(dir.path() / ".abc.mp4.Zz9Zz9.part.mp4", "left by a killed run");
  put_file(dir.path() / ".abd.mp4.Zz9Zz9.part.mp4", "another file's");
  // A folder sits where the result should go. It does not count as a finished file, and it has to
  // be moved out of the way, not deleted, before the result can take its name.
  fs::create_directory(final_path);
  EXPECT_FALSE(ffmpeg::whole_file(final_path));
  auto part = ffmpeg::begin_part(final_path);
  ASSERT_TRUE(part) << part.error();
  EXPECT_FALSE(fs::exists(dir.path() / ".abc.mp4.Zz9Zz9.part.mp4"));
  EXPECT_TRUE(fs::exists(dir.path() / ".abd.mp4.Zz9Zz9.part.mp4"));
  EXPECT_EQ(part->extension(), ".mp4");
  EXPECT_FALSE(ffmpeg::whole_file(*part));  // empty
  put_file(*part, "whole");
  ASSERT_TRUE(ffmpeg::finish_part(*part, final_path));
  EXPECT_TRUE(ffmpeg::whole_file(final_path));
  EXPECT_EQ(testing_support::slurp(final_path), "whole");
  EXPECT_FALSE(fs::exists(*part));
  int asides = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    asides += e.is_directory() && e.path().filename().string().starts_with("abc.unreadable-");
  EXPECT_EQ(asides, 1);
}

// Each way of making the file: what it leaves in its work file and what it answers.
struct Form {
  std::string writes;  // empty: leaves the work file empty
  // False means that this run failed and the next form gets its turn, unlike an error, which ends
  // the tries at once.
  bool ran = true;
  std::string error;  // not empty: the form fails with this text
};

TEST(WorkFiles, TheFirstFormThatLeavesAWholeFileMakesIt) {
  struct Case {
    const char* name;
    std::vector<Form> forms;
    // True when some form made the file, false when none did, and the error's text when a form
    // stopped the tries.
    std::expected<bool, std::string> want;
    std::string final_content;  // empty: nothing at the place
    std::size_t tried;
  };
  const std::vector<Case> cases = {
      {"first made", {{"a", true, ""}, {"b", true, ""}}, true, "a", 1},
      {"empty output, next form", {{"", true, ""}, {"b", true, ""}}, true, "b", 2},
      {"a failed run's output does not count",
       {{"half", false, ""}, {"b", true, ""}},
       true,
       "b",
       2},
      {"no form made it", {{"", true, ""}, {"half", false, ""}}, false, "", 2},
      {"an error stops the tries",
       {{"x", true, "boom"}, {"b", true, ""}},
       std::unexpected("boom"),
       "",
       1},
      {"no forms", {}, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path place = dir.path() / "p.jpg";
    std::vector<fs::path> parts;
    std::vector<ffmpeg::PartForm> forms;
    for (const auto& f : c.forms)
      forms.push_back([&, f](const fs::path& part) -> std::expected<bool, std::string> {
        // A fresh, empty work file beside the place, its extension kept.
        EXPECT_EQ(part.parent_path(), dir.path());
        EXPECT_EQ(part.extension(), ".jpg");
        EXPECT_EQ(testing_support::slurp(part), "");
        EXPECT_TRUE(std::find(parts.begin(), parts.end(), part) == parts.end());
        parts.push_back(part);
        // The output is written before the error or the failed run is answered, so those cases
        // also prove that what such a form left behind is thrown away.
        if (!f.writes.empty()) put_file(part, f.writes);
        if (!f.error.empty()) return std::unexpected(f.error);
        return f.ran;
      });
    auto got = ffmpeg::make_with_first(place, forms);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(parts.size(), c.tried);
    if (c.final_content.empty())
      EXPECT_FALSE(fs::exists(place));
    else
      EXPECT_EQ(testing_support::slurp(place), c.final_content);
    // Only the place itself is left: no work file of any form.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path());
    EXPECT_EQ(left,
              c.final_content.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{place});
  }
}

TEST(WorkFiles, OneMakerAtATimePerPlace) {
  testing_support::TempDir dir;
  const fs::path place = dir.path() / "x.jpg";
  std::atomic<int> inside{0}, most{0};
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      // The lock lasts to the end of the loop body, so the count below goes up and down entirely
      // under it.
      auto held = ffmpeg::lock_output(place);
      int now = ++inside;
      most = std::max(most.load(), now);
      // Gives the other thread a chance to run while this one is inside. If the lock let both in,
      // the count would reach 2.
      std::this_thread::yield();
      --inside;
    }
  };
  // Two threads compete for one place while a third locks and releases another, which takes no
  // part in the count.
  std::thread a(work), b(work), c([&] {
    for (int i = 0; i < 200; ++i) auto other = ffmpeg::lock_output(dir.path() / "y.jpg");
  });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(most.load(), 1);
}

// Against Debian's ffmpeg: progress, cancel and what stays on disk.
class MediaJobs : public ::testing::Test {
 protected:
  testing_support::DataHome home;
  fs::path root = home.with_root();
  testing_support::TempDir dir;
  // Declared before the app, so the variable is set when the app is built and, since members go in
  // reverse order, is still set while the app is taken down.
  testing_support::ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  testing_support::TestApp t;
  FfmpegState& state = t.app().state<FfmpegState>();
  media_test::ProgressEvents events{t};
  std::vector<json> of(const std::string& job) { return events.of(job); }
  fs::path make_source(const std::string& name, const std::string& lavfi) {
    const fs::path p = dir.path() / name;
    std::string cmd = "ffmpeg -v error -y -f lavfi -i '" + lavfi +
                      "' -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + p.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }
  // With the error code given, a folder that does not exist yet yields an empty list instead of an
  // exception.
  std::vector<std::string> proxy_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "files" / "_proxies", ec))
      out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(MediaJobs, ProxyReportsProgressAndCancelLeavesNothingBehind) {
  // Long enough that the job is still running when the cancel arrives. A proxy finished before
  // that would make the call succeed and the test fail.
  const fs::path src = make_source("long.mp4", "testsrc2=size=640x360:rate=30:duration=40");
  // The call returns once the job has ended, so it runs on a thread of its own while this one
  // watches the events and cancels.
  auto f = std::async(std::launch::async, [&] {
    return t.call("ffmpeg_make_proxy", json{{"job", "p1"}, {"path", src.string()}});
  });
  // The first event shows that the job is under way; a cancel sent earlier might find no such job.
  ASSERT_TRUE(eventually([&] { return !of("p1").empty(); }));
  t.call("ffmpeg_cancel", json{{"job", "p1"}});
  auto r = f.get();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "cancelled");
  // The message is built on failure alone, when the list has an entry, so front() is not called on
  // an empty one.
  EXPECT_TRUE(proxy_files().empty()) << proxy_files().front();
  EXPECT_EQ(of("p1").back(),
            (json{{"job", "p1"}, {"ratio", 0.0}, {"done", true}, {"error", "cancelled"}}));

  const fs::path short_src = make_source("short.mp4", "testsrc2=size=64x36:rate=10:duration=2");
  auto ok = t.call("ffmpeg_make_proxy", json{{"job", "p2"}, {"path", short_src.string()}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value["cached"], false);
  auto ev = of("p2");
  ASSERT_GE(ev.size(), 1u);
  EXPECT_EQ(ev.back(), (json{{"job", "p2"}, {"ratio", 1.0}, {"done", true}, {"error", nullptr}}));
  // Stops one short of the end: the last event, checked above, is the one that may say done.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_LE(ev[i]["ratio"].get<double>(), 1.0);
    EXPECT_FALSE(ev[i]["done"].get<bool>());
  }
  // Only the finished proxy: no work file is left.
  EXPECT_EQ(proxy_files(),
            std::vector<std::string>{ffmpeg::proxy_name(short_src.string()) + ".mp4"});
}

TEST_F(MediaJobs, HardwareViewEncoderThatFailsIsNotTriedAgain) {
  ffmpeg::forget_hw_failures_for_test();
  auto tl = ffmpeg::tools(state);
  ASSERT_TRUE(tl);
  const auto listed = ffmpeg::encoder_rows(tl->ffmpeg);
  int clip = 0;
  // Each call tries at most one hardware encoder; failures add up until none is left.
  for (std::size_t round = 0; round <= std::size(ffmpeg::VIEW_HW_ENCODERS); ++round) {
    // Read before the call, because a failing attempt changes the answer. The comparison after it
    // shows whether the failure was remembered.
    const std::string before = ffmpeg::view_hw_encoder(tl->ffmpeg, listed);
    // A new file each round. The same one would have the same proxy name and could be answered
    // from the finished proxy without any encoder being tried.
    const fs::path src = make_source("v" + std::to_string(clip++) + ".mp4",
                                     "testsrc2=size=64x36:rate=10:duration=0.5");
    const std::string job = "v" + std::to_string(round);
    auto r =
        t.call("ffmpeg_make_proxy", json{{"job", job}, {"path", src.string()}, {"view", true}});
    // The call succeeds even when the hardware attempt fails, since the proxy is then made with
    // libx264.
    ASSERT_TRUE(r.ok) << r.value.dump();
    // A hardware attempt that failed is not announced: one final event, the one of the success.
    std::vector<json> finals;
    for (const json& e : of(job))
      if (e["done"].get<bool>()) finals.push_back(e);
    EXPECT_EQ(finals, (std::vector<json>{json{{"job", job}, {"ratio", 1.0}, {"done", true}, {"error", nullptr}}}));
    const std::string used = r.value["encoder"];
    if (used != "libx264") {
      EXPECT_EQ(used, before);  // this machine has it: nothing is remembered
      break;
    }
    const std::string after = ffmpeg::view_hw_encoder(tl->ffmpeg, listed);
    // No hardware encoder was left to try, so a run in software must not change the choice, and
    // the rounds are over.
    if (before.empty()) {
      EXPECT_EQ(after, "");
      break;
    }
    // There was a candidate but libx264 did the work, so the candidate failed and must not be
    // offered again.
    EXPECT_NE(after, before);
  }
  ffmpeg::forget_hw_failures_for_test();
}

}  // namespace
