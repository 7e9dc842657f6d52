/*
 * Turns the JSON of an export request into typed records and checks the ffmpeg filter texts they
 * carry. Each record has a compile-time table of fields; `shape` adds a key index to it, and
 * `read_record` walks a JSON object or array through the table, filling the record member by
 * member. Nested records come back to `read_record` through specialisations of `args::Reader`, so
 * a small record's table and reader stand before the tables of the records that hold it. Inside, a
 * failed read is an empty optional with its message in `cause`; the public functions turn that
 * pair into a `Read`. Reading does not look into the filter texts: `check_request` does so in a
 * separate pass over records already read.
 */
#include "src/media/export_records.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "src/core/text.h"
#include "src/media/filtergraph.h"

namespace exportrec {
namespace {

// How a field may be left out.
enum class Need : std::uint8_t {
  Required,  // an absent key, or an array too short to hold it, is refused
  Default,   // absent: the member keeps its default
  Held,      // optional: an absent key gives none, but an array must hold it (null for none)
};

// One row of a record's table. The member's type is hidden behind a plain function pointer, so
// fields of different types can sit in one constexpr array and be read in one loop.
template <class R>
struct Field {
  std::string_view key;
  Need need;
  bool (*read)(const json& v, R& into, std::string& cause);
};

// Takes a pointer to member apart: for `&LoudStats::tp` the record is `LoudStats` and the type is
// that of `tp`. This lets a table row name the member alone, with both types deduced from it.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};
template <auto M>
using record_of = typename MemberOf<decltype(M)>::record;
template <auto M>
using member_of = typename MemberOf<decltype(M)>::type;

// The function a table row points to, one instance per member and rule. The member is written only
// after the rule has succeeded, so on failure it keeps the value it had and the message is in
// `cause`.
template <auto M, class Rule>
bool read_member(const json& v, record_of<M>& into, std::string& cause) {
  auto x = Rule::read(v, cause);
  if (!x) return false;
  into.*M = std::move(*x);
  return true;
}

// Builds a row. The rule defaults to the `args::Reader` of the member's own type; a table names
// another rule where the JSON form or the wording of the refusal has to differ, as with `Usize`
// and `TrackRule`.
template <auto M, class Rule = args::Reader<member_of<M>>>
constexpr Field<record_of<M>> field(std::string_view key, Need need = Need::Default) {
  return {key, need, &read_member<M, Rule>};
}

// An unsigned index, named as the page's reader names it.
struct Usize {
  static std::optional<std::uint64_t> read(const json& v, std::string& cause) {
    return args::read_integer<std::uint64_t>(v, cause, "usize");
  }
};
// A list whose elements are read by `Usize`, so a bad element is refused in the same words as a
// single index.
struct UsizeList {
  static std::optional<std::vector<std::uint64_t>> read(const json& v, std::string& cause) {
    return args::read_list<Usize>(v, cause);
  }
};

// Finds a key among a record's fields: the keys grouped by length, then compared byte by byte.
template <std::size_t N>
struct KeyIndex {
  // The longest key the index can hold. A field with a longer key would be passed over by the
  // constructor and never found, so raise this before adding one.
  static constexpr std::size_t LONGEST = 16;
  std::array<std::uint8_t, N> order{};            // field numbers sorted by key length
  std::array<std::uint8_t, LONGEST + 2> first{};  // where each length starts in `order`
  std::array<std::string_view, N> keys{};

  // A counting pass for each length from 0 to `LONGEST`, cheap enough because the tables are
  // constexpr and this runs at compile time. Fields of equal length keep their table order.
  template <class R>
  constexpr explicit KeyIndex(const Field<R> (&fields)[N]) {
    for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
    std::size_t at = 0;
    for (std::size_t len = 0; len <= LONGEST; ++len) {
      // In the adjustment layer's table `first[5]` is 5 and `first[6]` is 7: positions 5 and 6 of
      // `order` hold fields 0 ("after") and 4 ("matte"), the two keys of five letters. A length no
      // key has gets an empty range.
      first[len] = static_cast<std::uint8_t>(at);
      for (std::size_t i = 0; i < N; ++i)
        if (keys[i].size() == len) order[at++] = static_cast<std::uint8_t>(i);
    }
    // The end of the last group, which lets `find` read `first[size + 1]` even for a key of
    // exactly `LONGEST` bytes.
    first[LONGEST + 1] = static_cast<std::uint8_t>(at);
  }
  // Returns the field's number in the table, or N for an unknown key. Only keys of the same length
  // are compared, so `memcmp` over that length settles equality.
  std::size_t find(std::string_view key) const {
    // This has to come first: a longer key would index past the end of `first`.
    if (key.size() > LONGEST) return N;
    for (std::size_t j = first[key.size()]; j < first[key.size() + 1]; ++j) {
      const std::string_view k = keys[order[j]];
      if (std::memcmp(k.data(), key.data(), key.size()) == 0) return order[j];
    }
    return N;
  }
};

// Everything `read_record` needs to know about one record type. It refers to the field table
// instead of copying it, so the table must have static storage, as the ones below do.
template <class R, std::size_t N>
struct Shape {
  std::string_view name;        // "struct X": what a value of another kind was expected to be
  std::string_view array_text;  // "struct X with N elements": for an array too short
  // The order of the table is part of the format: it gives each field its position in the array
  // form and decides which missing field is reported first. Insert or move rows with that in mind.
  const Field<R> (&fields)[N];
  KeyIndex<N> index;
};

// Ties a table to its texts and builds its index. The element count in `array_text` is typed by
// hand and has to follow the table when a field is added.
template <class R, std::size_t N>
constexpr Shape<R, N> shape(std::string_view name, std::string_view array_text,
                            const Field<R> (&fields)[N]) {
  // `read_record` marks the fields it has met in one 64-bit word, a bit for each, so a larger
  // table would not fit.
  static_assert(N <= 64);
  return Shape<R, N>{name, array_text, fields, KeyIndex<N>(fields)};
}

// Reads a record from either of its two JSON forms: an object matched by key, or an array matched
// by position. In an object unknown keys are ignored, while surplus array elements are refused. A
// value of any other kind, null included, is refused as the wrong type.
template <class R, std::size_t N>
std::optional<R> read_record(const json& v, const Shape<R, N>& s, std::string& cause) {
  // Value-initialised, so a field left out keeps its member's default.
  R out{};
  if (v.is_object()) {
    std::uint64_t set = 0;
    // The key of the fault found so far: a fault under a key that sorts before it replaces it,
    // so the one reported is the one a walk in byte order meets first. A parsed object holds
    // each key once (the last of repeated ones), so no field is met twice.
    const std::string* fault_key = nullptr;
    // Each reader writes here first, and `cause` takes the text only when the read has failed, so
    // the reported message belongs to `fault_key`.
    std::string why;
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
      const std::size_t i = s.index.find(key);
      // Once a fault is known, keys sorting after it need no reading: the record is refused anyway
      // and they cannot change the message. With bad values under both "w" and "fps", "fps" is
      // reported whichever comes first in the walk.
      if (i == N || (fault_key && key >= *fault_key)) continue;
      if (!s.fields[i].read(value, out, why)) {
        // `key` is bound by reference to the object's own key, so the pointer stays good after
        // this step of the loop.
        fault_key = &key;
        cause = std::move(why);
        continue;
      }
      set |= std::uint64_t{1} << i;
    }
    // Tested before the missing fields, so a bad value is reported in preference to an absent key.
    if (fault_key) return std::nullopt;
    // The first missing field in table order is the one named, not the first alphabetically. Held
    // fields are not looked at: in an object they may be absent.
    for (std::size_t i = 0; i < N; ++i)
      if (s.fields[i].need == Need::Required && !(set >> i & 1)) {
        cause = args::missing_field(s.fields[i].key);
        return std::nullopt;
      }
    return out;
  }
  if (v.is_array()) {
    const std::size_t length = v.size();
    // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
    // count. For an export spec, 7 elements end just before `bitrate`, which is Held, and are
    // refused with length 7; 10 elements reach `name`, and the rest take their defaults.
    for (std::size_t i = 0; i < N; ++i) {
      if (i < length) {
        if (!s.fields[i].read(v[i], out, cause)) return std::nullopt;
      } else if (s.fields[i].need != Need::Default) {
        cause = args::invalid_length(i, s.array_text);
        return std::nullopt;
      }
    }
    // Unlike an unknown key, an extra element cannot be ignored by name, so an array longer than
    // the table is refused as a whole.
    if (length > N) {
      cause = args::invalid_length(length, "fewer elements in array");
      return std::nullopt;
    }
    return out;
  }
  cause = args::invalid_type(v, s.name);
  return std::nullopt;
}

// A record inside another, read by its shape.
template <auto& S>
struct RecordReader {
  static constexpr std::string_view expected = S.name;
  static auto read(const json& v, std::string& cause) { return read_record(v, S, cause); }
};

using Spec = ExportSpec;
// All five are required, so a partly filled set of values is refused instead of being completed
// with defaults.
constexpr Field<LoudStats> LOUD_FIELDS[] = {
    field<&LoudStats::i>("i", Need::Required),
    field<&LoudStats::tp>("tp", Need::Required),
    field<&LoudStats::lra>("lra", Need::Required),
    field<&LoudStats::thresh>("thresh", Need::Required),
    field<&LoudStats::offset>("offset", Need::Required),
};
constexpr auto LOUD = shape("struct LoudStats", "struct LoudStats with 5 elements", LOUD_FIELDS);

}  // namespace
}  // namespace exportrec

// The namespaces are closed around this because a specialisation has to be declared in a scope
// enclosing its template. It needs `LOUD` above it, and has to precede any use that would
// instantiate the reader for this type, which is why it stands before the spec's table.
template <>
struct args::Reader<exportrec::LoudStats> : exportrec::RecordReader<exportrec::LOUD> {};

namespace exportrec {
namespace {

// `bitrate` and `hw` are Held: an object may leave them out, but an array must give both, since
// `name` comes after them by position.
constexpr Field<Spec> SPEC_FIELDS[] = {
    field<&Spec::w>("w", Need::Required),
    field<&Spec::h>("h", Need::Required),
    field<&Spec::fps>("fps", Need::Required),
    field<&Spec::total>("total", Need::Required),
    field<&Spec::codec>("codec", Need::Required),
    field<&Spec::alpha>("alpha"),
    field<&Spec::quality>("quality", Need::Required),
    field<&Spec::bitrate>("bitrate", Need::Held),
    field<&Spec::hw>("hw", Need::Held),
    field<&Spec::name>("name", Need::Required),
    field<&Spec::bg>("bg"),
    field<&Spec::background>("background"),
    field<&Spec::profile>("profile"),
    field<&Spec::depth>("depth"),
    field<&Spec::gop>("gop"),
    field<&Spec::rate_mode>("rate_mode"),
    field<&Spec::maxrate>("maxrate"),
    field<&Spec::smart>("smart"),
    field<&Spec::fix>("fix"),
    field<&Spec::out_w>("out_w"),
    field<&Spec::out_h>("out_h"),
    field<&Spec::audio_kbps>("audio_kbps"),
    field<&Spec::timecode>("timecode"),
    field<&Spec::out_fps>("out_fps"),
    field<&Spec::out_fit>("out_fit"),
    field<&Spec::audio_codec>("audio_codec"),
    field<&Spec::audio_hz>("audio_hz"),
    field<&Spec::audio_ch>("audio_ch"),
    field<&Spec::loudness>("loudness"),
    field<&Spec::loud>("loud"),
    field<&Spec::color_tags>("color_tags"),
    field<&Spec::gif_fps>("gif_fps"),
    field<&Spec::gif_width>("gif_width"),
    field<&Spec::gif_loop>("gif_loop"),
};
// Nothing checks the 34 in this text against the table, so keep the two in step.
constexpr auto SPEC = shape("struct ExportSpec", "struct ExportSpec with 34 elements", SPEC_FIELDS);

// [time, value]: an array of exactly two numbers.
struct KeyframeRule {
  // The pair is read as an array of two doubles, time first, and only then given its member names.
  static std::optional<Keyframe> read(const json& v, std::string& cause) {
    auto pair = args::Reader<std::array<double, 2>>::read(v, cause);
    if (!pair) return std::nullopt;
    return Keyframe{(*pair)[0], (*pair)[1]};
  }
};
// A whole track: [[0, 1], [2, 0.5]] becomes two keyframes, at times 0 and 2. This rule neither
// sorts them nor compares their times.
struct TrackRule {
  static std::optional<std::vector<Keyframe>> read(const json& v, std::string& cause) {
    return args::read_list<KeyframeRule>(v, cause);
  }
};

// Every track may be absent, so an empty object is a valid value. Keys are matched exactly: the
// vertical scale is "scaleY" here but "scale_y" in a clip.
constexpr Field<KeyTracks> TRACK_FIELDS[] = {
    field<&KeyTracks::x, TrackRule>("x"),
    field<&KeyTracks::y, TrackRule>("y"),
    field<&KeyTracks::scale, TrackRule>("scale"),
    field<&KeyTracks::scaleY, TrackRule>("scaleY"),
    field<&KeyTracks::rot, TrackRule>("rot"),
    field<&KeyTracks::opacity, TrackRule>("opacity"),
    field<&KeyTracks::volume, TrackRule>("volume"),
};
constexpr auto TRACKS = shape("struct KeyTracks", "struct KeyTracks with 7 elements", TRACK_FIELDS);

constexpr Field<GenSpec> GEN_FIELDS[] = {
    field<&GenSpec::type>("type", Need::Required),
    field<&GenSpec::color>("color", Need::Required),
};
constexpr auto GEN = shape("struct GenSpec", "struct GenSpec with 2 elements", GEN_FIELDS);

// All four are required; there is no default for the first number or the rate.
constexpr Field<SeqSpec> SEQ_FIELDS[] = {
    field<&SeqSpec::dir>("dir", Need::Required),
    field<&SeqSpec::pattern>("pattern", Need::Required),
    field<&SeqSpec::start>("start", Need::Required),
    field<&SeqSpec::fps>("fps", Need::Required),
};
constexpr auto SEQ = shape("struct SeqSpec", "struct SeqSpec with 4 elements", SEQ_FIELDS);

// `src` goes through `Usize`, so a negative or fractional value is refused as a bad index under
// that name.
constexpr Field<TrkMat> TRKMAT_FIELDS[] = {
    field<&TrkMat::src, Usize>("src", Need::Required),
    field<&TrkMat::filter>("filter", Need::Required),
};
constexpr auto TRKMAT = shape("struct TrkMat", "struct TrkMat with 2 elements", TRKMAT_FIELDS);

// Only the label and the path are required. Either may still be blank: the read accepts it, and
// `image_labels` later passes over such an image.
constexpr Field<FxImage> IMAGE_FIELDS[] = {
    field<&FxImage::label>("label", Need::Required),
    field<&FxImage::path>("path", Need::Required),
    field<&FxImage::clut>("clut"),
    field<&FxImage::atlas>("atlas"),
    field<&FxImage::seq_fps>("seq_fps"),
    field<&FxImage::seq_start>("seq_start"),
};
constexpr auto IMAGE = shape("struct FxImage", "struct FxImage with 6 elements", IMAGE_FIELDS);

// The time range is required, while either filter text may be left out and then keeps its default.
constexpr Field<FxSeg> FXSEG_FIELDS[] = {
    field<&FxSeg::from>("from", Need::Required),
    field<&FxSeg::to>("to", Need::Required),
    field<&FxSeg::fx_pre>("fx_pre"),
    field<&FxSeg::fx>("fx"),
};
constexpr auto FXSEG = shape("struct FxSeg", "struct FxSeg with 4 elements", FXSEG_FIELDS);

constexpr Field<MatteSeg> MATTESEG_FIELDS[] = {
    field<&MatteSeg::from>("from", Need::Required),
    field<&MatteSeg::to>("to", Need::Required),
    field<&MatteSeg::path>("path", Need::Required),
};
constexpr auto MATTESEG =
    shape("struct MatteSeg", "struct MatteSeg with 3 elements", MATTESEG_FIELDS);

}  // namespace
}  // namespace exportrec

// The small records as members of the larger ones.
template <>
struct args::Reader<exportrec::KeyTracks> : exportrec::RecordReader<exportrec::TRACKS> {};
// These stand between the small tables and the clip and layer tables, whose rows use them through
// `args::Reader`. Moved below those tables, they would come after the point where the readers are
// first needed.
template <>
struct args::Reader<exportrec::GenSpec> : exportrec::RecordReader<exportrec::GEN> {};
template <>
struct args::Reader<exportrec::TrkMat> : exportrec::RecordReader<exportrec::TRKMAT> {};
template <>
struct args::Reader<exportrec::FxImage> : exportrec::RecordReader<exportrec::IMAGE> {};
template <>
struct args::Reader<exportrec::FxSeg> : exportrec::RecordReader<exportrec::FXSEG> {};
template <>
struct args::Reader<exportrec::MatteSeg> : exportrec::RecordReader<exportrec::MATTESEG> {};

// Has no `template <>` because it defines a member of a specialisation that is already declared;
// only the body is here, where `SEQ` is visible.
std::optional<exportrec::SeqSpec> args::Reader<exportrec::SeqSpec>::read(const json& v,
                                                                         std::string& cause) {
  return exportrec::read_record(v, exportrec::SEQ, cause);
}

namespace exportrec {
namespace {

using Clip = ExportClip;
// The longest table, and the one whose positions are also handed out by `clip_field_index`. `seq`
// is Held at position 38, so the array form of a clip needs at least 39 elements even though the
// last required field, `scale`, is at position 15.
constexpr Field<Clip> CLIP_FIELDS_OF[] = {
    field<&Clip::path>("path", Need::Required),
    field<&Clip::kind>("kind", Need::Required),
    field<&Clip::in>("in", Need::Required),
    field<&Clip::out>("out", Need::Required),
    field<&Clip::at>("at", Need::Required),
    field<&Clip::speed>("speed", Need::Required),
    field<&Clip::ramp>("ramp"),
    field<&Clip::volume>("volume", Need::Required),
    field<&Clip::muted>("muted", Need::Required),
    field<&Clip::fade_in>("fade_in", Need::Required),
    field<&Clip::fade_out>("fade_out", Need::Required),
    field<&Clip::lin_in>("lin_in"),
    field<&Clip::lin_out>("lin_out"),
    field<&Clip::x>("x", Need::Required),
    field<&Clip::y>("y", Need::Required),
    field<&Clip::scale>("scale", Need::Required),
    field<&Clip::scale_y>("scale_y"),
    field<&Clip::rot>("rot"),
    field<&Clip::flip_h>("flip_h"),
    field<&Clip::draft>("draft"),
    field<&Clip::flip_v>("flip_v"),
    field<&Clip::blend>("blend"),
    field<&Clip::opacity>("opacity"),
    field<&Clip::fx>("fx"),
    field<&Clip::afx>("afx"),
    field<&Clip::fx_pre>("fx_pre"),
    field<&Clip::room>("room"),
    field<&Clip::src_room>("src_room"),
    field<&Clip::src_ss>("src_ss"),
    field<&Clip::matte>("matte"),
    field<&Clip::imgs>("imgs"),
    field<&Clip::freeze>("freeze"),
    field<&Clip::reverse>("reverse"),
    field<&Clip::remap>("remap"),
    field<&Clip::remap_fps>("remap_fps"),
    field<&Clip::fblend>("fblend"),
    field<&Clip::gen>("gen"),
    field<&Clip::still>("still"),
    field<&Clip::seq>("seq", Need::Held),
    field<&Clip::kf>("kf"),
    field<&Clip::fx_segs>("fx_segs"),
    field<&Clip::matte_segs>("matte_segs"),
    field<&Clip::trkmat>("trkmat"),
    field<&Clip::matte_only>("matte_only"),
    field<&Clip::untagged>("untagged"),
    field<&Clip::src_pass>("src_pass"),
    field<&Clip::src_w>("src_w"),
    field<&Clip::src_h>("src_h"),
};
// Stops the build when a row is added or removed without changing `CLIP_FIELDS`. It does not cover
// the number written in the text of `CLIP` just below, which has to be changed by hand.
static_assert(std::size(CLIP_FIELDS_OF) == CLIP_FIELDS);
constexpr auto CLIP =
    shape("struct ExportClip", "struct ExportClip with 48 elements", CLIP_FIELDS_OF);

using Adjust = ExportAdjust;
// The three index fields name their rules explicitly: `after` and `before` are single indices, and
// `only` is a list of them. The first four fields are required, so the shortest array accepted has
// four elements.
constexpr Field<Adjust> ADJUST_FIELDS[] = {
    field<&Adjust::after, Usize>("after", Need::Required),
    field<&Adjust::at>("at", Need::Required),
    field<&Adjust::dur>("dur", Need::Required),
    field<&Adjust::fx>("fx", Need::Required),
    field<&Adjust::matte>("matte"),
    field<&Adjust::matte_segs>("matte_segs"),
    field<&Adjust::imgs>("imgs"),
    field<&Adjust::only, UsizeList>("only"),
    field<&Adjust::before, Usize>("before"),
};
constexpr auto ADJUST =
    shape("struct ExportAdjust", "struct ExportAdjust with 9 elements", ADJUST_FIELDS);

// Turns the inner convention (empty optional, message in `cause`) into a `Read`. For a T that is
// itself optional, the outer one being empty means a refusal, while an empty inner one is a valid
// value and passes through.
template <class T>
Read<T> as_read(std::optional<T> v, std::string& cause) {
  if (!v) return std::unexpected(std::move(cause));
  return std::move(*v);
}

// Reads any T that has an `args::Reader`, from a record to a list of records.
template <class T>
Read<T> read_with(const json& v) {
  std::string cause;
  // `cause` is passed by reference, so `as_read` looks at it only after the reader has filled it,
  // whichever argument is evaluated first.
  return as_read(args::Reader<T>::read(v, cause), cause);
}

}  // namespace
}  // namespace exportrec

// The three large records get their reader bodies here, after their tables. Through them
// `read_with` can read such a record alone or as the element of a list.
std::optional<exportrec::ExportSpec> args::Reader<exportrec::ExportSpec>::read(const json& v,
                                                                               std::string& cause) {
  return exportrec::read_record(v, exportrec::SPEC, cause);
}
std::optional<exportrec::ExportClip> args::Reader<exportrec::ExportClip>::read(const json& v,
                                                                               std::string& cause) {
  return exportrec::read_record(v, exportrec::CLIP, cause);
}
std::optional<exportrec::ExportAdjust> args::Reader<exportrec::ExportAdjust>::read(
    const json& v, std::string& cause) {
  return exportrec::read_record(v, exportrec::ADJUST, cause);
}

namespace exportrec {

Read<ExportSpec> read_export_spec(const json& v) {
  return read_with<ExportSpec>(v);
}
Read<ExportClip> read_export_clip(const json& v) {
  return read_with<ExportClip>(v);
}
Read<ExportAdjust> read_export_adjust(const json& v) {
  return read_with<ExportAdjust>(v);
}
Read<FxImage> read_fx_image(const json& v) {
  return read_with<FxImage>(v);
}
Read<FxSeg> read_fx_seg(const json& v) {
  return read_with<FxSeg>(v);
}
Read<MatteSeg> read_matte_seg(const json& v) {
  return read_with<MatteSeg>(v);
}
// A successful result may still hold nothing: a caller has to test for the refusal first and for
// the tracks second.
Read<std::optional<KeyTracks>> read_key_tracks(const json& v) {
  return read_with<std::optional<KeyTracks>>(v);
}
// A list of keyframes has no reader of its own under `args::Reader`, as the pair form is a rule of
// this file, so `TrackRule` is called directly instead of `read_with`.
Read<std::vector<Keyframe>> read_keyframes(const json& v) {
  std::string cause;
  return as_read(TrackRule::read(v, cause), cause);
}
Read<std::optional<GenSpec>> read_gen_spec(const json& v) {
  return read_with<std::optional<GenSpec>>(v);
}
Read<std::optional<SeqSpec>> read_seq_spec(const json& v) {
  return read_with<std::optional<SeqSpec>>(v);
}
Read<std::optional<TrkMat>> read_trk_mat(const json& v) {
  return read_with<std::optional<TrkMat>>(v);
}

// The position of a key in the clip table, the same as its place in the array form: "scale" gives
// 15. An unknown key gives `CLIP_FIELDS`, one past the last position, so compare before using the
// result as an index.
std::size_t clip_field_index(std::string_view key) {
  return CLIP.index.find(key);
}

Read<ExportSpec> spec_from_value(const json& v) {
  return read_with<ExportSpec>(v);
}
Read<std::vector<ExportClip>> clips_from_value(const json& v) {
  return read_with<std::vector<ExportClip>>(v);
}
Read<std::vector<ExportAdjust>> adjust_from_value(const json& v) {
  return read_with<std::vector<ExportAdjust>>(v);
}

// Reads the three parts of a composition in the order spec, clips, adjust and stops at the first
// refusal. Only the shape of the data is settled here; the filter texts are left to
// `check_request`.
Read<Request> request_from_value(const json& composition) {
  static const json null_value;
  static const json empty_list = json::array();
  auto member = [&](std::string_view key, const json& absent) -> const json& {
    if (!composition.is_object()) return absent;
    auto it = composition.find(key);
    return it == composition.end() ? absent : *it;
  };
  Request r;
  // An absent spec is read as null, which `read_record` refuses as the wrong type, so the spec
  // cannot be left out.
  auto spec = spec_from_value(member("spec", null_value));
  if (!spec) return std::unexpected(std::move(spec.error()));
  r.spec = std::move(*spec);
  // Absent clips or layers count as an empty list and are no fault.
  auto clips = clips_from_value(member("clips", empty_list));
  if (!clips) return std::unexpected(std::move(clips.error()));
  r.clips = std::move(*clips);
  auto adjust = adjust_from_value(member("adjust", empty_list));
  if (!adjust) return std::unexpected(std::move(adjust.error()));
  r.adjust = std::move(*adjust);
  return r;
}

Read<ExportSpec> spec_arg(const json& arguments, std::string_view command) {
  return args::read_key<ExportSpec>(arguments, "spec", command);
}
Read<std::vector<ExportClip>> clips_arg(const json& arguments, std::string_view command) {
  return args::read_key<std::vector<ExportClip>>(arguments, "clips", command);
}
// Three outcomes are kept apart: a refusal, no list at all, and a list that may be empty.
Read<std::optional<std::vector<ExportAdjust>>> adjust_arg(const json& arguments,
                                                          std::string_view command) {
  return args::read_key<std::optional<std::vector<ExportAdjust>>>(arguments, "adjust", command);
}

// ---- The page's filter texts ----------------------------------------------------------------

namespace {

// Filters that only work on the frames and samples they are given. Left out on purpose: every
// filter with an option that names a file, path or URL (movie, amovie, subtitles, ass, drawtext,
// lut1d, lut3d, curves, selectivecolor, paletteuse, psnr, ssim, vmaf, vidstab*, deshake,
// removelogo, sendcmd, asendcmd, metadata, ametadata, firequalizer, sofalizer, loudnorm, ...),
// those that open sockets or load code (zmq, azmq, ladspa, lv2, frei0r, dnn_*, sr, arnndn, asr,
// *_opencl, libplacebo), device filters (hw*, *_vaapi, *_qsv, *_cuda, *_vulkan), sources and sinks.
constexpr std::string_view ALLOWED_FILTERS[] = {
    "acompressor",
    "acontrast",
    "acopy",
    "acrossfade",
    "acrusher",
    "adeclick",
    "adeclip",
    "adecorrelate",
    "adelay",
    "adenorm",
    "aderivative",
    "adynamicequalizer",
    "adynamicsmooth",
    "aecho",
    "aemphasis",
    "aeval",
    "aexciter",
    "afade",
    "afftdn",
    "afftfilt",
    "afir",
    "aformat",
    "afreqshift",
    "afwtdn",
    "agate",
    "aiir",
    "aintegral",
    "alimiter",
    "allpass",
    "aloop",
    "alphaextract",
    "alphamerge",
    "amerge",
    "amix",
    "amplify",
    "amultiply",
    "anequalizer",
    "anlmdn",
    "anlmf",
    "anlms",
    "anull",
    "apad",
    "aphaser",
    "aphaseshift",
    "apsyclip",
    "apulsator",
    "aresample",
    "areverse",
    "aselect",
    "asetnsamples",
    "asetpts",
    "asetrate",
    "asettb",
    "asoftclip",
    "asplit",
    "asubboost",
    "asubcut",
    "asupercut",
    "asuperpass",
    "asuperstop",
    "atadenoise",
    "atempo",
    "atilt",
    "atrim",
    "avgblur",
    "bandpass",
    "bandreject",
    "bass",
    "bilateral",
    "biquad",
    "blend",
    "boxblur",
    "bs2b",
    "bwdif",
    "cas",
    "channelmap",
    "channelsplit",
    "chorus",
    "chromahold",
    "chromakey",
    "chromanr",
    "chromashift",
    "colorbalance",
    "colorchannelmixer",
    "colorcontrast",
    "colorcorrect",
    "colorhold",
    "colorize",
    "colorkey",
    "colorlevels",
    "colormap",
    "colormatrix",
    "colorspace",
    "colortemperature",
    "compand",
    "compensationdelay",
    "convolution",
    "convolve",
    "crop",
    "crossfeed",
    "crystalizer",
    "dblur",
    "dcshift",
    "dctdnoiz",
    "deband",
    "deblock",
    "deconvolve",
    "dedot",
    "deesser",
    "deflate",
    "deflicker",
    "dejudder",
    "delogo",
    "despill",
    "dialoguenhance",
    "dilation",
    "displace",
    "drawbox",
    "drawgrid",
    "dynaudnorm",
    "earwax",
    "edgedetect",
    "elbg",
    "epx",
    "eq",
    "equalizer",
    "erosion",
    "estdif",
    "exposure",
    "extractplanes",
    "extrastereo",
    "fade",
    "fftdnoiz",
    "fftfilt",
    "field",
    "fieldorder",
    "fillborders",
    "flanger",
    "floodfill",
    "format",
    "fps",
    "framerate",
    "framestep",
    "freezeframes",
    "fspp",
    "gblur",
    "geq",
    "gradfun",
    "grayworld",
    "greyedge",
    "guided",
    "haas",
    "haldclut",
    "hdcd",
    "hflip",
    "highpass",
    "highshelf",
    "histeq",
    "histogram",
    "hqdn3d",
    "hqx",
    "hstack",
    "hsvhold",
    "hsvkey",
    "hue",
    "huesaturation",
    "hysteresis",
    "il",
    "inflate",
    "interlace",
    "join",
    "kerndeint",
    "kirsch",
    "lagfun",
    "lenscorrection",
    "limitdiff",
    "limiter",
    "loop",
    "lowpass",
    "lowshelf",
    "lumakey",
    "lut",
    "lut2",
    "lutrgb",
    "lutyuv",
    "maskedclamp",
    "maskedmax",
    "maskedmerge",
    "maskedmin",
    "maskedthreshold",
    "maskfun",
    "mcompand",
    "median",
    "mergeplanes",
    "midequalizer",
    "minterpolate",
    "mix",
    "monochrome",
    "morpho",
    "multiply",
    "negate",
    "nlmeans",
    "noformat",
    "noise",
    "normalize",
    "null",
    "oscilloscope",
    "overlay",
    "owdenoise",
    "pad",
    "palettegen",
    "pan",
    "perspective",
    "phase",
    "photosensitivity",
    "pixelize",
    "pixscope",
    "pp",
    "pp7",
    "premultiply",
    "prewitt",
    "pseudocolor",
    "random",
    "remap",
    "removegrain",
    "reverse",
    "rgbashift",
    "roberts",
    "rotate",
    "rubberband",
    "sab",
    "scale",
    "scharr",
    "scroll",
    "select",
    "separatefields",
    "setdar",
    "setfield",
    "setparams",
    "setpts",
    "setrange",
    "setsar",
    "settb",
    "shear",
    "shuffleframes",
    "shufflepixels",
    "shuffleplanes",
    "sidechaincompress",
    "sidechaingate",
    "silenceremove",
    "smartblur",
    "sobel",
    "speechnorm",
    "split",
    "spp",
    "stereo3d",
    "stereotools",
    "stereowiden",
    "super2xsai",
    "superequalizer",
    "surround",
    "swaprect",
    "swapuv",
    "tblend",
    "telecine",
    "threshold",
    "tile",
    "tiltshelf",
    "tinterlace",
    "tlut2",
    "tmedian",
    "tmidequalizer",
    "tmix",
    "tonemap",
    "tpad",
    "transpose",
    "treble",
    "tremolo",
    "trim",
    "unpremultiply",
    "unsharp",
    "untile",
    "v360",
    "vaguedenoiser",
    "varblur",
    "vectorscope",
    "vflip",
    "vibrance",
    "vibrato",
    "vignette",
    "virtualbass",
    "volume",
    "vstack",
    "w3fdif",
    "waveform",
    "weave",
    "xbr",
    "xfade",
    "xmedian",
    "xstack",
    "yadif",
    "yaepblur",
    "zoompan",
    "zscale",
};

// The blend filter's mode names.
constexpr std::string_view BLEND_MODES[] = {
    "addition",       "addition128", "and",       "average",
    "bleach",         "burn",        "darken",    "difference",
    "difference128",  "divide",      "dodge",     "exclusion",
    "extremity",      "freeze",      "geometric", "glow",
    "grainextract",   "grainmerge",  "hardlight", "hardmix",
    "hardoverlay",    "harmonic",    "heat",      "interpolate",
    "lighten",        "linearlight", "multiply",  "multiply128",
    "negation",       "normal",      "or",        "overlay",
    "phoenix",        "pinlight",    "reflect",   "screen",
    "softdifference", "softlight",   "stain",     "subtract",
    "vividlight",     "xor",
};

// An exact, case-sensitive match by binary search. The lists must stay in byte order: an entry put
// in the wrong place can make itself or its neighbours impossible to find, so "lut2" goes after
// "lut" and before "lutrgb".
bool listed(std::span<const std::string_view> sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

// Returns the bare `std::unexpected`, which converts to an `expected` of any value type with a
// string error; `image_labels` and `check_text` both rely on that.
std::unexpected<std::string> refused(std::string_view name) {
  std::string out(REFUSED_EFFECT);
  out.append(name);
  return std::unexpected(std::move(out));
}

// Compares ASCII ranges directly, so the locale plays no part and letters outside ASCII do not
// pass. An empty name fails too.
bool plain_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A byte that has no place in a text of the graph: the chain separator, and control bytes, which
// would cut the graph short where it is handed over as a C string.
bool stray_byte(char c) {
  // Without the cast, bytes from 0x80 up would be negative where `char` is signed and would count
  // as control bytes, refusing any UTF-8 text. Tab, line feed and carriage return are let through.
  return c == ';' || (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r');
}

// The labels of the effect images that reach the graph (label and path not blank): its owner's
// texts may name these, and each must be a plain name.
std::expected<std::vector<std::string_view>, std::string> image_labels(
    const std::vector<FxImage>& images) {
  // These are views into the images' own strings, so the list must not outlive the records it was
  // made from.
  std::vector<std::string_view> labels;
  for (const FxImage& image : images) {
    // A blank label or path leaves the image out without a refusal, but its label is then not in
    // the list, and a text naming it is refused.
    if (text::trim_unicode(image.label).empty() || text::trim_unicode(image.path).empty()) continue;
    if (!plain_name(image.label)) return refused(image.label);
    labels.push_back(image.label);
  }
  return labels;
}

// Splits one text into filters and tests them in order, returning at the first fault with the
// filter's name. An empty text passes. Every link label, read or written, has to be one of the
// owner's image labels, so a text cannot link filters by labels of its own. It must also be a
// single chain: "hflip;vflip" is refused naming "vflip", and a ";" with no filter after it names
// the filter before it.
std::expected<void, std::string> check_text(std::string_view text,
                                            const std::vector<std::string_view>& labels) {
  if (text.empty()) return {};
  auto filters = ffmpeg::split_filters(text);
  // When no filter name is known the whole text is quoted, so the message does not end in nothing.
  auto named = [&](std::string_view name) { return refused(name.empty() ? text : name); };
  if (!filters) return named(filters.error().name);
  const auto& list = *filters;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const ffmpeg::GraphFilter& f = list[k];
    const std::string_view span = text.substr(f.begin, f.end - f.begin);
    // Tested before the name is looked up, since the name itself may hold such a byte. The
    // reported name is cut at the first one; a name that starts with one becomes empty, and
    // `named` then falls back to the whole text.
    if (std::any_of(span.begin(), span.end(), stray_byte)) {
      const std::string_view name = f.name;
      return named(
          name.substr(0, std::find_if(name.begin(), name.end(), stray_byte) - name.begin()));
    }
    // Anything not listed is refused, so a filter ffmpeg gains later stays out until it is added
    // here.
    if (!listed(ALLOWED_FILTERS, f.name)) return named(f.name);
    // Being an allowed filter is not enough: a label such as "0:v" would tie the text to another
    // stream of the graph, and the filter carrying it is refused.
    for (const auto* side : {&f.inputs, &f.outputs})
      for (const std::string& label : *side)
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) return named(f.name);
    // In ffmpeg's graph syntax a slash before an option's name makes it load the value from a
    // file, so even a listed filter could open one this way.
    for (const std::string& key : ffmpeg::option_keys(f.options))
      if (key.starts_with('/')) return named(f.name);
    // A second chain after ";": it is named, whatever it holds.
    if (f.separator == ';') return named(k + 1 < list.size() ? list[k + 1].name : f.name);
  }
  return {};
}

}  // namespace

// A view of the static list, valid for the whole run and in the byte order described at `listed`.
std::span<const std::string_view> allowed_filters() {
  return ALLOWED_FILTERS;
}
std::span<const std::string_view> blend_modes() {
  return BLEND_MODES;
}

// Checks every clip and then every layer, and returns the first refusal. Each owner's labels are
// gathered first because its texts are judged against them; a label that is not a plain name is
// refused even when no text mentions it. Labels are not shared: a clip's text cannot name an image
// of another clip or of a layer.
std::expected<void, std::string> check_request(const std::vector<ExportClip>& clips,
                                               const std::vector<ExportAdjust>& adjust) {
  for (const ExportClip& clip : clips) {
    auto labels = image_labels(clip.imgs);
    if (!labels) return std::unexpected(std::move(labels.error()));
    // An empty mode passes just like an absent one; any other value has to be in the list.
    if (clip.blend && !clip.blend->empty() && !listed(BLEND_MODES, *clip.blend))
      return refused(*clip.blend);
    for (const std::string* text : {&clip.fx, &clip.afx, &clip.fx_pre})
      if (auto ok = check_text(*text, *labels); !ok) return ok;
    // Segment texts are held to the same list of labels as the clip's own, since a segment has no
    // images of its own.
    for (const FxSeg& seg : clip.fx_segs)
      for (const std::string* text : {&seg.fx_pre, &seg.fx})
        if (auto ok = check_text(*text, *labels); !ok) return ok;
    // The filter of a track matte is checked with the labels of the clip that uses the matte, not
    // those of the clip `src` points to.
    if (clip.trkmat)
      if (auto ok = check_text(clip.trkmat->filter, *labels); !ok) return ok;
  }
  // A layer has a single filter text, so its images and `fx` are all that is checked here.
  for (const ExportAdjust& layer : adjust) {
    auto labels = image_labels(layer.imgs);
    if (!labels) return std::unexpected(std::move(labels.error()));
    if (auto ok = check_text(layer.fx, *labels); !ok) return ok;
  }
  return {};
}

}  // namespace exportrec
