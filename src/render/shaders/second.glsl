// The common part of the image operations (after common.glsl): the inputs read as code units
// 0..255 with straight alpha, whether they hold a working target, a raw intermediate or an
// 8-bit picture, and the write of the result as the output asks. Flags set by the pass executor:
// k[10] = (8-bit, input: 0 working, 1 raw, 2 8-bit codes; second input raw;
// output: 0 working, 1 raw, 2 8-bit codes), k[9].w = third input raw,
// k[11] = (output width, output height, frame number, mode).

bool raw_input() {
  return flag(FLAG_INPUT_RAW);
}
bool code8_input() {
  return flag(FLAG_INPUT_CODE8);
}
bool raw_aux() {
  return flag(FLAG_AUX_RAW);
}
bool raw_img() {
  return flag(FLAG_IMG_RAW);
}
bool out_code8() {
  return flag(FLAG_OUT_CODE8);
}
bool out_raw() {
  return flag(FLAG_OUT_RAW);
}

ivec2 src_size() {
  return textureSize(src, 0);
}
ivec2 aux_size() {
  return textureSize(aux, 0);
}
ivec2 img_size() {
  return textureSize(img, 0);
}

// A working target is read as the code the previous filter of the graph would hand on.
vec4 src_at(ivec2 p) {
  if (raw_input()) return fetch(src, p);
  if (code8_input()) return roundEven(255.0 * fetch(src, p));
  vec4 c = 255.0 * read_code(p);
  return stage8() ? roundEven(c) : c;
}
vec4 src_clamp(ivec2 p) {
  return src_at(clamp(p, ivec2(0), src_size() - 1));
}
vec4 src_zero(ivec2 p) {
  return inside(p, src_size()) ? src_clamp(p) : vec4(0.0);
}

vec4 aux_at(ivec2 p) {
  vec4 t = fetch_clamped(aux, p);
  return raw_aux() ? t : roundEven(255.0 * t);
}
// A layer picture in the frame's working space; effect pictures are numbers and stay as they are.
vec4 aux_ws(ivec2 p) {
  vec4 v = aux_at(p);
  if (!raw_aux() && linear_space())
    v.rgb = 255.0 * srgb_decode3(clamp(v.rgb / 255.0, 0.0, 1.0));
  return v;
}
vec4 img_at(ivec2 p) {
  vec4 t = fetch_clamped(img, p);
  return raw_img() ? t : roundEven(255.0 * t);
}

vec4 emit(vec4 v) {
  if (out_code8()) return clamp(v / 255.0, 0.0, 1.0);
  if (out_raw()) return v;
  return write_code(clamp(v / 255.0, 0.0, 1.0));
}

// The filter's lrintf write and its C cast to uint8; float projects only keep the range.
float q8n(float v) {
  return stage8() ? clamp(roundEven(v), 0.0, 255.0) : clamp(v, 0.0, 255.0);
}
vec4 q8n(vec4 v) {
  return stage8() ? clamp(roundEven(v), 0.0, 255.0) : clamp(v, 0.0, 255.0);
}
float q8t(float v) {
  return stage8() ? clamp(trunc(v), 0.0, 255.0) : clamp(v, 0.0, 255.0);
}
vec4 q8t(vec4 v) {
  return stage8() ? clamp(trunc(v), 0.0, 255.0) : clamp(v, 0.0, 255.0);
}

// Table value i of the table as one flat array; past the uploaded table it is 0. The row is
// found in float, which for any index a table can hold lies at least 1/66 from a whole number:
// a CPU device has no integer division in vector lanes.
float tabi(int i) {
  int row = int((float(i) + 0.5) * (1.0 / 33.0));
  return i < 0 ? 0.0 : tab_node(i - 33 * row, row);
}

vec4 pick(vec4 mask, vec4 done, vec4 orig) {
  return mix(orig, done, greaterThan(mask, vec4(0.5)));
}
