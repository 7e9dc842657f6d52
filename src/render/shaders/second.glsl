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

// Whole codes of values that should hold them, for the integer arithmetic of the filters.
ivec4 codes(vec4 v) {
  return ivec4(clamp(roundEven(v), 0.0, 255.0));
}

// The overlay filter's division of a product of two codes by 255.
int div255(int x) {
  return ((x + 128) * 257) >> 16;
}
ivec3 div255(ivec3 x) {
  return ((x + 128) * 257) >> 16;
}

// The overlay filter with format=rgb onto a main frame with alpha, on whole codes: the layer's
// alpha is first unpremultiplied against the main frame's.
vec4 overlay8(vec4 dv, vec4 sv) {
  ivec4 d = codes(dv), s = codes(sv);
  int al = s.a;
  if (al != 0 && al != 255)
    al = ((al << 16) - (al << 9) + al) / (((al + d.a) << 8) - (al + d.a) - d.a * al);
  if (al == 0) return vec4(d);
  if (al == 255) return vec4(s);
  ivec3 c = div255(d.rgb * (255 - al) + s.rgb * al);
  return vec4(vec3(c), float(d.a + div255((255 - d.a) * s.a)));
}

// Porter–Duff over of straight code units, for float projects.
vec4 overlayf(vec4 d, vec4 s) {
  float sa = s.a / 255.0, da = d.a / 255.0;
  float oa = sa + da * (1.0 - sa);
  if (oa <= 0.0) return vec4(d.rgb, 0.0);
  return vec4((s.rgb * sa + d.rgb * da * (1.0 - sa)) / oa, 255.0 * oa);
}

// A whole offset from a uniform, kept far enough inside the integers that adding a pixel
// position cannot overflow; every texture is smaller.
int offset_of(float v) {
  return isnan(v) ? 0 : int(clamp(trunc(v), -16777216.0, 16777216.0));
}
ivec2 offset_of(vec2 v) {
  return ivec2(offset_of(v.x), offset_of(v.y));
}

// How many values the bound table holds; loops over a table stop there.
int tab_len() {
  ivec2 s = textureSize(tab, 0);
  return s.x * s.y;
}

// A point of a layer picture from the inverse map: never NaN and kept a few pixels around the
// picture, so the integer pixel it lands on always exists as a number.
vec2 layer_point(vec2 s) {
  vec2 far = vec2(aux_size()) + 4.0;
  return clamp(mix(s, vec2(-4.0), isnan(s)), vec2(-4.0), far);
}

// The layer picture at source point s (pixel centres at .5), bilinear on premultiplied colour
// in the working space, transparent outside the picture; the result is premultiplied.
vec4 layer_tap(vec2 s) {
  vec2 c = layer_point(s) - 0.5;
  vec2 fl = floor(c);
  vec2 f = c - fl;
  ivec2 i = ivec2(fl);
  ivec2 as = aux_size();
  vec4 m = vec4(0.0);
  for (int n = 0; n < 4; ++n) {
    ivec2 q = i + ivec2(n & 1, n >> 1);
    if (!inside(q, as)) continue;
    vec4 v = aux_ws(q);
    float wt = ((n & 1) == 1 ? f.x : 1.0 - f.x) * ((n >> 1) == 1 ? f.y : 1.0 - f.y);
    m += wt * vec4(v.rgb * (v.a / 255.0), v.a);
  }
  return m;
}

// Premultiplied code units back to straight, zero where nothing covers the pixel.
vec4 straight(vec4 m) {
  if (m.a <= 0.0) return vec4(0.0);
  vec4 s = vec4(m.rgb / (m.a / 255.0), m.a);
  return stage8() ? clamp(roundEven(s), 0.0, 255.0) : s;
}

// A layer value laid over d: the alpha factor when k-row `fa` asks for it, then the overlay.
vec4 lay_over(vec4 d, vec4 s, vec2 fa) {
  if (fa.y > 0.5) s.a = stage8() ? roundEven(s.a * fa.x) : s.a * fa.x;
  return stage8() ? overlay8(d, s) : overlayf(d, s);
}
