/*
 * Builds a catalogue of downloadable models in memory, takes a replacement from JSON text when the
 * test network settings name one, and answers the page's status and removal requests from it. The
 * choice is made once, at the first call of catalogue(), and that shared, unchanging object backs
 * the id lookups and the runtime library used in file lists. A request finds its ModelDef by id,
 * turns the id into a folder below the storage root, and compares the files there with the list
 * that assets_of gives for this platform. Expected failures travel as text in std::expected, and
 * the first one met ends the work. Creating or removing a model folder first makes sure that no
 * link lies on the way from the root.
 */
#include "src/ai/models.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "src/ai/busy.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/net/testnet.h"
#include "src/store/storage.h"

namespace models {
namespace {

// These bases have no trailing slash, so a path joined to one has to begin with "/". HUB also
// becomes the built-in catalogue's hub, the address that decides where the access token may go.
constexpr std::string_view HUB = "https://huggingface.co";
constexpr std::string_view RELEASES = "https://github.com";
constexpr std::string_view REGISTRY = "https://www.nuget.org";

constexpr std::string_view APACHE =
    "Apache 2.0 — разрешает и коммерческое использование, и автоматическую установку";
constexpr std::string_view MIT =
    "MIT — разрешает и коммерческое использование, и автоматическую установку";
constexpr std::string_view BSD =
    "BSD 3-Clause — разрешает и коммерческое использование, и автоматическую установку";

// The path must bring its own leading slash; hub_file passes a lone "/" because repository names
// come without one.
std::string hub(std::string_view path) {
  return std::string(HUB) + std::string(path);
}

// A file of the model hub at a pinned revision; the final file is the download itself.
Asset hub_file(std::string path, std::string_view repo, std::string_view revision,
               std::string_view file, std::uint64_t size) {
  // The address is the hub, the repository, "/resolve/", the revision, then the file. A fixed
  // commit keeps the content from changing under the fixed size, so a new revision needs its size
  // checked too. Both sizes are equal because nothing is unpacked, and path may differ from the
  // name at the hub: "onnx/model_fp16.onnx" is stored as "model.onnx".
  Asset a;
  a.path = std::move(path);
  a.url = hub("/") + std::string(repo) + "/resolve/" + std::string(revision) + "/" +
          std::string(file);
  a.size = size;
  a.file_size = size;
  return a;
}

// A file kept under a person's account whose address is not fixed here: only the mirror
// supplies it, else the user puts it by hand.
Asset unaddressed(std::string path, std::uint64_t size) {
  // The url stays empty, which is the sign that only the mirror can supply the file. The sizes are
  // still set, so asset_ok can judge a file that was put there by hand.
  Asset a;
  a.path = std::move(path);
  a.size = size;
  a.file_size = size;
  return a;
}

// The download is a whole package and the wanted library one member of it, hence two sizes. For
// DirectML.dll the package has 202292617 bytes and the library 18527776; asset_ok compares the
// file on disk with the second, so swapping them would make a good file look broken.
Asset windows_lib(std::string path, std::string_view package, std::string member,
                  std::uint64_t size, std::uint64_t file_size) {
  Asset a;
  a.path = std::move(path);
  a.url = std::string(REGISTRY) + std::string(package);
  a.member = std::move(member);
  a.size = size;
  a.file_size = file_size;
  a.native = true;
  return a;
}

ModelDef model(std::string id, std::string label, std::string role, std::string purpose,
               std::string_view license, std::string manual_url, std::string holder,
               std::string spdx, std::string license_url, std::vector<Asset> assets) {
  ModelDef m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.role = std::move(role);
  m.purpose = std::move(purpose);
  m.license = std::string(license);
  m.manual_url = std::move(manual_url);
  m.holder = std::move(holder);
  m.spdx = std::move(spdx);
  m.license_url = std::move(license_url);
  m.commercial = "yes";
  m.assets = std::move(assets);
  return m;
}

// Puts the two Windows libraries in front of the model's own files. They serve as markers here:
// assets_of later turns the pair into the one runtime library, so a model that needs the runtime
// has to go through this function.
std::vector<Asset> onnx(std::vector<Asset> files) {
  std::vector<Asset> out{
      windows_lib("onnxruntime.dll", "/api/v2/package/Microsoft.ML.OnnxRuntime.DirectML/1.20.1",
                  "runtimes/win-x64/native/onnxruntime.dll", 15844459, 14682160),
      windows_lib("DirectML.dll", "/api/v2/package/Microsoft.AI.DirectML/1.15.4",
                  "bin/x64-win/DirectML.dll", 202292617, 18527776),
  };
  for (Asset& f : files) out.push_back(std::move(f));
  return out;
}

Catalogue build_builtin() {
  // Files used by two models are described once and copied into both lists. On disk they are not
  // shared: each model has its own folder and is checked only there.
  const Asset qwen_vae =
      hub_file("vae/qwen_image_vae.safetensors", "Comfy-Org/Qwen-Image_ComfyUI",
               "7beb7b647f04469fbe64ba8adc2bb0d7e5e9f73f",
               "split_files/vae/qwen_image_vae.safetensors", 253806246);
  const Asset qwen_vl = hub_file("text_encoders/Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf",
                                 "unsloth/Qwen2.5-VL-7B-Instruct-GGUF",
                                 "68bb8bc4b7df5289c143aaec0ab477a7d4051aab",
                                 "Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf", 4683072384);
  const std::string birefnet_repo = std::string(RELEASES) + "/ZhengPeng7/BiRefNet";
  const std::string esrgan_license = std::string(RELEASES) + "/xinntao/Real-ESRGAN/blob/master/LICENSE";
  const std::string birefnet_holder = "Peng Zheng et al. (ZhengPeng7/BiRefNet)";
  const std::string esrgan_holder = "Xintao Wang et al. (xinntao/Real-ESRGAN)";

  Catalogue c;
  c.hub = std::string(HUB);
  // The order of this list is the order in which models_status reports the models. Ids name the
  // folders on disk, so changing one makes files already installed under the old id count as
  // missing.
  c.models = {
      model("qwen-image-2512", "Qwen-Image 2512", "gen",
            "Холст: генерация изображения с нуля по тексту (22.9 ГБ, Q4_K_M)", APACHE,
            hub("/unsloth/Qwen-Image-2512-GGUF"),
            "Alibaba Cloud, Qwen team (Qwen/Qwen-Image-2512, Qwen2.5-VL-7B-Instruct)",
            "Apache-2.0", hub("/Qwen/Qwen-Image-2512"),
            {hub_file("diffusion_models/qwen-image-2512-Q4_K_M.gguf", "unsloth/Qwen-Image-2512-GGUF",
                      "1626d7531f84b4d2ea1cd6d2e69f41ec027dd354", "qwen-image-2512-Q4_K_M.gguf",
                      13244758560),
             qwen_vl, qwen_vae}),
      model("z-image-turbo", "Z-Image Turbo", "gen",
            "Холст: быстрый черновой генератор, 8 шагов (10.1 ГБ, Q8_0)", APACHE,
            hub("/unsloth/Z-Image-Turbo-GGUF"),
            "Tongyi Lab, Alibaba (Tongyi-MAI/Z-Image-Turbo); text encoder: Alibaba Cloud, Qwen team",
            "Apache-2.0", hub("/Tongyi-MAI/Z-Image-Turbo"),
            {hub_file("diffusion_models/z-image-turbo-Q8_0.gguf", "unsloth/Z-Image-Turbo-GGUF",
                      "6c80814333b7b6a70a2e5b469a7c6437ce65de0f", "z-image-turbo-Q8_0.gguf",
                      7224707136),
             hub_file("text_encoders/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
                      "unsloth/Qwen3-4B-Instruct-2507-GGUF",
                      "a06e946bb6b655725eafa393f4a9745d460374c9",
                      "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2497281120),
             hub_file("vae/ae.safetensors", "Comfy-Org/z_image_turbo",
                      "08d04455279082882deaabc8d0d09fc914c071e1", "split_files/vae/ae.safetensors",
                      335304388)}),
      model("qwen-edit-inpaint", "Заливка и расширение (Qwen)", "gen",
            "Холст: генеративная заливка и расширение по маске (18.2 ГБ, Q4_K_M)", APACHE,
            hub("/unsloth/Qwen-Image-Edit-2511-GGUF"),
            "Alibaba Cloud, Qwen team (Qwen/Qwen-Image-Edit-2511, Qwen2.5-VL-7B-Instruct)",
            "Apache-2.0", hub("/Qwen/Qwen-Image-Edit-2511"),
            {hub_file("diffusion_models/qwen-image-edit-2511-Q4_K_M.gguf",
                      "unsloth/Qwen-Image-Edit-2511-GGUF",
                      "0d33d9692b4b26212297240d87b0d4719aa4fd06",
                      "qwen-image-edit-2511-Q4_K_M.gguf", 13244758624),
             qwen_vae, qwen_vl,
             hub_file("llm_vision/mmproj-F16.gguf", "unsloth/Qwen2.5-VL-7B-Instruct-GGUF",
                      "68bb8bc4b7df5289c143aaec0ab477a7d4051aab", "mmproj-F16.gguf",
                      1354163040)}),
      model("birefnet-general", "Удаление фона — BiRefNet (общая)", "effect",
            "Холст: отделить объект от фона. Обычный случай (0.5 ГБ)", MIT,
            hub("/onnx-community/BiRefNet-ONNX"), birefnet_holder, "MIT", birefnet_repo,
            onnx({hub_file("model.onnx", "onnx-community/BiRefNet-ONNX",
                           "534d3c82d3bb8b2f0867db6dfbc3a525b8e42f67", "onnx/model_fp16.onnx",
                           489666272)})),
      model("birefnet-portrait", "Удаление фона — BiRefNet (портрет)", "effect",
            "Холст: отделить человека от фона, точнее по волосам (0.5 ГБ)", MIT,
            hub("/onnx-community/BiRefNet-portrait-ONNX"),
            "Peng Zheng et al. (ZhengPeng7/BiRefNet-portrait)", "MIT",
            std::string(RELEASES) + "/ZhengPeng7/BiRefNet-portrait",
            onnx({hub_file("model.onnx", "onnx-community/BiRefNet-portrait-ONNX",
                           "dd7167f6a8b54ff7efc29a4c988938d79866464f", "onnx/model_fp16.onnx",
                           489666272)})),
      model("birefnet-matting", "Удаление фона — BiRefNet (матирование)", "effect",
            "Холст: мягкая кромка — волосы, дым, стекло (0.9 ГБ)", MIT,
            hub("/models?search=birefnet-matting-onnx"),
            "Peng Zheng et al. (ZhengPeng7/BiRefNet-matting)", "MIT",
            std::string(RELEASES) + "/ZhengPeng7/BiRefNet-matting",
            onnx({unaddressed("model.onnx", 940840787)})),
      model("esrgan-fast", "Увеличение — Real-ESRGAN (быстро)", "upscale",
            "Холст: увеличение в 2 и 4 раза, компактная сеть (5 МБ)", BSD,
            hub("/models?search=Real-ESRGAN-ONNX"), esrgan_holder, "BSD-3-Clause", esrgan_license,
            onnx({unaddressed("model.onnx", 42443), unaddressed("model.data", 4836096)})),
      model("esrgan-quality", "Увеличение — Real-ESRGAN x4plus (качественно)", "upscale",
            "Холст: увеличение в 2 и 4 раза, полная сеть (67 МБ)", BSD,
            hub("/models?search=RealESRGAN-ONNX"), esrgan_holder, "BSD-3-Clause", esrgan_license,
            onnx({unaddressed("model.onnx", 67160311)})),
      model("depth-anything-v2-small", "Глубина — Depth Anything V2 Small", "effect",
            "Холст: карта глубины для эффекта «Размытие по глубине»",
            "Apache 2.0 — разрешает и коммерческое использование, и автоматическую установку. "
            "ТОЛЬКО вариант Small: Base/Large/Giant той же модели лежат под CC-BY-NC-4.0 и не "
            "годятся",
            hub("/onnx-community/depth-anything-v2-small"),
            "Depth Anything V2 authors, HKU and TikTok (depth-anything/Depth-Anything-V2-Small)",
            "Apache-2.0", hub("/depth-anything/Depth-Anything-V2-Small"),
            onnx({hub_file("model.onnx", "onnx-community/depth-anything-v2-small",
                           "4472b7362082ad9968fee890ca0f1e5aca36b93d", "onnx/model.onnx",
                           99060839)})),
      model("qwen35-9b", "Qwen 3.5 9B (GGUF Q4_K_M)", "llm",
            "Ассистент: чат и вызов инструментов. Для карт до ~12 ГБ (5.3 ГБ)", APACHE,
            hub("/unsloth/Qwen3.5-9B-GGUF"), "Alibaba Cloud, Qwen team (Qwen/Qwen3.5-9B)",
            "Apache-2.0", hub("/Qwen/Qwen3.5-9B"),
            {hub_file("Qwen3.5-9B-Q4_K_M.gguf", "unsloth/Qwen3.5-9B-GGUF",
                      "3885219b6810b007914f3a7950a8d1b469d598a5", "Qwen3.5-9B-Q4_K_M.gguf",
                      5680522464)}),
      model("qwen36-27b", "Qwen3.6 27B (GGUF Q4_K_M)", "llm",
            "Ассистент: чат и вызов инструментов. Для карт от ~20 ГБ (15.7 ГБ)", APACHE,
            hub("/unsloth/Qwen3.6-27B-GGUF"), "Alibaba Cloud, Qwen team (Qwen/Qwen3.6-27B)",
            "Apache-2.0", hub("/Qwen/Qwen3.6-27B"),
            {hub_file("Qwen3.6-27B-Q4_K_M.gguf", "unsloth/Qwen3.6-27B-GGUF",
                      "82d411acf4a06cfb8d9b073a5211bf410bfc29bf", "Qwen3.6-27B-Q4_K_M.gguf",
                      16817244384)}),
  };
  // The Linux build of the runtime. Its digest is not fixed here, so it is never installed
  // automatically (native code); the page names the manual route.
  c.runtime.path = "libonnxruntime.so";
  // No sizes are set for the runtime, so asset_ok takes any non-empty file under its path as
  // present. The member carries the version in its name while path does not, so the url and member
  // must change together on an upgrade and the installed name stays the same.
  c.runtime.url = std::string(RELEASES) +
                  "/microsoft/onnxruntime/releases/download/v1.20.1/onnxruntime-linux-x64-1.20.1.tgz";
  c.runtime.member = "onnxruntime-linux-x64-1.20.1/lib/libonnxruntime.so.1.20.1";
  c.runtime.native = true;
  return c;
}

// ---- Catalogue files ------------------------------------------------------------------------

using Refusal = std::unexpected<std::string>;

// An optional key that is absent gives an empty string, so callers can't tell absent from empty. A
// key that is present must hold a string: null or a number is refused even where the key is
// optional. "required" asks only for presence, not for a non-empty text.
std::expected<std::string, std::string> text_of(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return Refusal(std::string(key) + " is missing");
    return std::string();
  }
  if (!it->is_string()) return Refusal(std::string(key) + " must be a string");
  return it->get<std::string>();
}

// An absent size gives 0, which for file_size means that any non-empty file will do. Negative
// numbers, fractions and numbers written as strings are refused, not converted.
std::expected<std::uint64_t, std::string> size_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (!it->is_number_unsigned()) return Refusal(std::string(key) + " must be an unsigned integer");
  return it->get<std::uint64_t>();
}

// "native" is the value used when the entry doesn't say; a "native" key in the entry overrides it.
// Sizes and digest are optional, so only "path" has to be there.
std::expected<Asset, std::string> asset_from(const json& v, bool native) {
  if (!v.is_object()) return Refusal("an asset must be an object");
  Asset a;
  a.native = native;
  // Each pair ties a key to the field it fills. Comparing the field's address with a.path makes
  // that one key required, and the first bad key in this order is the one reported.
  for (auto [field, key] : {std::pair{&a.path, "path"}, {&a.url, "url"}, {&a.member, "member"},
                            {&a.sha256, "sha256"}}) {
    auto t = text_of(v, key, field == &a.path);
    if (!t) return Refusal(t.error());
    *field = std::move(*t);
  }
  auto size = size_of(v, "size");
  auto file_size = size_of(v, "file_size");
  if (!size) return Refusal(size.error());
  if (!file_size) return Refusal(file_size.error());
  a.size = *size;
  a.file_size = *file_size;
  if (auto it = v.find("native"); it != v.end()) {
    if (!it->is_boolean()) return Refusal("native must be true or false");
    a.native = it->get<bool>();
  }
  return a;
}

// Only "id" and "assets" are required. Fields left out keep their empty or default values, so an
// entry from a file has an empty "commercial", not the "yes" that model() sets.
std::expected<ModelDef, std::string> model_from(const json& v) {
  if (!v.is_object()) return Refusal("a model must be an object");
  ModelDef m;
  const std::pair<std::string*, const char*> texts[] = {
      {&m.id, "id"},           {&m.label, "label"},     {&m.note, "note"},
      {&m.role, "role"},       {&m.purpose, "purpose"}, {&m.license, "license"},
      {&m.manual_url, "manual_url"}, {&m.holder, "holder"}, {&m.spdx, "spdx"},
      {&m.license_url, "license_url"}, {&m.commercial, "commercial"}};
  // The id is read first, so it is already known when a later asset error is prefixed with it.
  for (auto [field, key] : texts) {
    auto t = text_of(v, key, field == &m.id);
    if (!t) return Refusal(t.error());
    *field = std::move(*t);
  }
  // A missing key leaves Install::Auto. Any value other than the two words is refused, so a
  // misspelt "manual" can't turn into an automatic install.
  if (auto it = v.find("install"); it != v.end()) {
    if (*it == "manual")
      m.install = Install::Manual;
    else if (*it != "auto")
      return Refusal("install must be auto or manual");
  }
  if (auto it = v.find("gated"); it != v.end()) {
    if (!it->is_boolean()) return Refusal("gated must be true or false");
    m.gated = it->get<bool>();
  }
  // The list must be present but may be empty; such a model is then reported as "missing", since
  // no file of it is ever counted.
  auto assets = v.find("assets");
  if (assets == v.end() || !assets->is_array()) return Refusal("assets must be a list");
  for (const json& a : *assets) {
    // Model files count as not native unless the entry says so. An error names its model, for
    // example "qwen35-9b: path is missing".
    auto got = asset_from(a, false);
    if (!got) return Refusal(m.id + ": " + got.error());
    m.assets.push_back(std::move(*got));
  }
  return m;
}

// The match is exact, including case and the absence of a folder, and has to agree with the paths
// that onnx() writes. A library renamed in one place only would no longer be replaced by the
// runtime.
bool is_windows_lib(std::string_view path) {
  return path == "onnxruntime.dll" || path == "DirectML.dll";
}

// Makes one folder name out of an id, so that it can't lead out of _models: "../x" becomes "..x",
// a plain name. Ids that differ only in the dropped characters share a folder: "a/b" and "ab" both
// give "ab".
std::string cleaned_id(std::string_view id) {
  std::string out;
  for (char c : id)
    if (c != '/' && c != ':' && c != '\\') out += c;
  // The search also finds nothing in an empty string, so "" and ".." both become "_". Without
  // this, ".." would mean the files folder itself and "" the whole of _models, and a removal would
  // take everything there.
  if (out.find_first_not_of('.') == std::string::npos) return "_";
  return out;
}

// A file that is absent or can't be read counts as 0 bytes; the error_code form keeps file_size
// from throwing, so the status list can ask about files not yet installed.
std::uint64_t length_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

const Catalogue& builtin_catalogue() {
  // Built at the first call and kept until the program ends, so references and pointers into it
  // stay valid. The language makes this first initialisation happen once even when threads race
  // for it.
  static const Catalogue c = build_builtin();
  return c;
}

// The result is all or nothing: one bad entry refuses the whole text, and the caller gets the
// reason and no half-filled catalogue.
std::expected<Catalogue, std::string> parse_catalogue(std::string_view text) {
  const auto parsed = jsonx::parse_strict(text);
  if (!parsed || !parsed->is_object()) return Refusal("not a JSON object");
  // Starting from a copy of the built-in catalogue is what lets each of the three keys be left
  // out.
  Catalogue c = builtin_catalogue();
  if (auto it = parsed->find("hub"); it != parsed->end()) {
    if (!it->is_string()) return Refusal("hub must be a string");
    c.hub = it->get<std::string>();
  }
  if (auto it = parsed->find("models"); it != parsed->end()) {
    if (!it->is_array()) return Refusal("models must be a list");
    // A "models" list replaces the built-in one and is not merged with it; an empty list leaves no
    // models at all.
    c.models.clear();
    for (const json& m : *it) {
      auto got = model_from(m);
      if (!got) return Refusal(got.error());
      c.models.push_back(std::move(*got));
    }
  }
  if (auto it = parsed->find("runtime"); it != parsed->end()) {
    auto got = asset_from(*it, true);
    if (!got) return Refusal("runtime: " + got.error());
    c.runtime = std::move(*got);
    // The runtime is native whatever its entry says, so "native": false in a file can't lift the
    // digest rule for code loaded into the program.
    c.runtime.native = true;
  }
  return c;
}

const Catalogue& catalogue() {
  // The lambda runs once, so a catalogue file changed later is not noticed until a restart. It
  // returns by value, which means the built-in catalogue is copied where it stands in.
  static const Catalogue c = [] {
    const net::TestNet* t = net::test_net();
    if (!t || t->catalogue.empty()) return builtin_catalogue();
    auto text = storage::read_if_readable(t->catalogue);
    // An unreadable file and a badly shaped one end in the same refusal, so both are printed and
    // both fall back to the complete built-in catalogue.
    auto got = text ? parse_catalogue(*text) : Refusal("cannot be read");
    if (!got) {
      std::fprintf(stderr, "catalogue %s refused: %s\n", t->catalogue.c_str(), got.error().c_str());
      return builtin_catalogue();
    }
    return std::move(*got);
  }();
  return c;
}

// Ids are compared exactly and the first match wins if a catalogue file repeats one. The pointer
// leads into cat.models and is good only while that vector lives unchanged; null means an unknown
// id.
const ModelDef* model_def_in(const Catalogue& cat, std::string_view id) {
  for (const ModelDef& m : cat.models)
    if (m.id == id) return &m;
  return nullptr;
}

// Looks in the catalogue that lives until the program ends, so the pointer may be kept.
const ModelDef* model_def(std::string_view id) {
  return model_def_in(catalogue(), id);
}

// The order of the list is kept, with the runtime in the place of the first Windows library. For
// depth-anything-v2-small, "onnxruntime.dll", "DirectML.dll", "model.onnx" becomes
// "libonnxruntime.so", "model.onnx". A model with no Windows library comes back as it was and gets
// no runtime.
std::vector<Asset> assets_of(const ModelDef& def, const Asset& runtime) {
  std::vector<Asset> out;
  bool replaced = false;
  for (const Asset& a : def.assets) {
    if (is_windows_lib(a.path)) {
      if (!replaced) out.push_back(runtime);
      replaced = true;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

std::vector<Asset> assets_of(const ModelDef& def) {
  return assets_of(def, catalogue().runtime);
}

// Fails with a text when no storage root is set. The result lies directly below the root, and
// ensure_model_dir and model_remove rely on that: they take its parent_path as the root.
std::expected<fs::path, std::string> files_dir() {
  const auto root = storage::read_config().storage_root;
  if (!root) return Refusal(storage::NO_ROOT_TEXT);
  return fs::path(*root) / "files";
}

// Only builds the path and doesn't touch the disk. Everything that reads, fills or removes a model
// folder must come through here, so that all agree on the cleaned name.
fs::path model_dir_in(const fs::path& files, std::string_view id) {
  return files / "_models" / cleaned_id(id);
}

std::expected<fs::path, std::string> ensure_model_dir(const fs::path& files, std::string_view id) {
  fs::path dir = model_dir_in(files, id);
  // Made beneath the storage root without following a link: a planted one would lead the model
  // files (and a later removal) into a folder of the user's own.
  fs::path at;
  // The relative part is worked out from the text of the paths alone, giving "files/_models/" and
  // the cleaned id, so no link is resolved before the check. A result other than 0 is an error
  // code, and "at" supplies the path named in the message.
  if (int err = storage::create_dirs_below(files.parent_path(),
                                           dir.lexically_relative(files.parent_path()), &at))
    return Refusal(storage::path_text(at) + ": " + storage::os_error(err));
  return dir;
}

// An error counts as "not there", since the file can vanish between the two queries. The size must
// match to the byte when it is known: "model.onnx" of 99060839 bytes fails if one is lacking. An
// empty file fails even when no size is set.
bool asset_ok(const fs::path& dir, const Asset& asset) {
  std::error_code ec;
  const fs::path p = dir / asset.path;
  if (!fs::is_regular_file(p, ec)) return false;
  const auto n = fs::file_size(p, ec);
  if (ec || n == 0) return false;
  return asset.file_size == 0 || asset.file_size == n;
}

// Counts over the platform's list and not over def.assets; otherwise the Windows libraries would
// be looked for and an ONNX model could never be "ready".
json status_of(const fs::path& files, const ModelDef& def) {
  const fs::path dir = model_dir_in(files, def.id);
  json assets = json::array();
  std::size_t present = 0;
  const auto list = assets_of(def);
  for (const Asset& a : list) {
    const bool ok = asset_ok(dir, a);
    present += ok;
    // The length is the real one on disk even when the file fails the check, so a file cut short
    // shows "present" false beside a non-zero "bytes".
    assets.push_back({{"name", a.path}, {"present", ok}, {"bytes", length_of(dir / a.path)}});
  }
  // With two files in the list, 0 present gives "missing", 1 "partial" and 2 "ready". Testing for
  // 0 first keeps a model with an empty list from passing as "ready".
  const char* state = present == 0 ? "missing" : present < list.size() ? "partial" : "ready";
  return json{{"id", def.id},
              {"label", def.label},
              {"purpose", def.purpose},
              {"note", def.note},
              {"role", def.role.empty() ? std::string("gen") : def.role},
              {"install", def.install == Install::Manual ? "manual" : "auto"},
              {"gated", def.gated},
              {"license", def.license},
              {"manual_url", def.manual_url},
              {"holder", def.holder},
              {"spdx", def.spdx},
              {"license_url", def.license_url},
              {"commercial", def.commercial},
              {"state", state},
              {"assets", std::move(assets)},
              {"dir", storage::path_text(dir)}};
}

// Without a storage root there is an error and no list. Otherwise every model of the catalogue
// gets an entry, installed or not.
std::expected<json, std::string> models_status() {
  auto files = files_dir();
  if (!files) return Refusal(files.error());
  json out = json::array();
  for (const ModelDef& m : catalogue().models) out.push_back(status_of(*files, m));
  return out;
}

// True means the folder was there and removal was carried out, false that there was nothing to
// remove. Only an id found in the catalogue gets any further, so arbitrary text from the page
// never becomes a path to delete.
std::expected<bool, std::string> model_remove(std::string id) {
  const ModelDef* def = model_def(id);
  if (!def) return Refusal("неизвестная модель: " + id);
  auto files = files_dir();
  if (!files) return Refusal(files.error());
  // A folder pulled away under a running install would leave it writing into nothing, or
  // leave half a model behind; the removal waits for the user to try again.
  auto held = ai::busy_models().take(def->id);
  // The claim is taken before the disk is looked at, and "held" stays in scope until the function
  // returns, so it spans the checks and the deletion. Nothing is waited for: a model already taken
  // is refused at once.
  if (!held) return Refusal("«" + def->label + "» сейчас устанавливается — удалить можно после");
  const fs::path dir = model_dir_in(*files, def->id);
  struct stat st{};
  // This comes before the link check so that a model never installed gives a plain false and not
  // an error about its path.
  if (::stat(dir.c_str(), &st) != 0) return false;
  // Through a link on the way the removal would empty a folder of the user's own.
  if (!storage::real_dirs_below(files->parent_path(), dir.lexically_relative(files->parent_path())))
    return Refusal(storage::path_text(dir) + ": " + storage::os_error(storage::FOLDER_LINK));
  std::error_code ec;
  // The whole folder goes, including files the catalogue doesn't list. Links inside it are deleted
  // as links and not followed; those above it were ruled out by the check before.
  fs::remove_all(dir, ec);
  return true;
}

}  // namespace models
