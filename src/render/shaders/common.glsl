// The part every pass includes: its bindings, the uniform block, the mode tests, the conversions
// between the working target and the code domain in which effects compute, half rounding, and
// table lookups. A pass is one compute dispatch of 8 × 8 groups writing its target as a storage
// image; the target's format comes from VORN_OUT_RGBA8, VORN_OUT_RGBA16F or VORN_OUT_RGBA32F.
//
// Every read is checked against its texture's size here and gives 0 outside: nothing may rely on
// the device's robustness, which Vulkan does not promise.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1, std140) uniform Block {
  vec4 k[12];
};
layout(set = 0, binding = 2) uniform texture2D tab;
layout(set = 0, binding = 3) uniform texture2D aux;
layout(set = 0, binding = 4) uniform texture2D img;
#if defined(VORN_OUT_RGBA8)
// The integer view of an 8-bit target: codes are stored exactly.
layout(set = 0, binding = 5, rgba8ui) uniform writeonly uimage2D dst;
#elif defined(VORN_OUT_RGBA16F)
layout(set = 0, binding = 5, rgba16f) uniform writeonly image2D dst;
#else
layout(set = 0, binding = 5, rgba32f) uniform writeonly image2D dst;
#endif

bool inside(ivec2 p, ivec2 size) {
  return all(greaterThanEqual(p, ivec2(0))) && all(lessThan(p, size));
}

// The fetch is made at a clamped position, so no read leaves the texture even where the compiler
// evaluates both sides of the choice.
vec4 fetch(texture2D t, ivec2 p) {
  ivec2 size = textureSize(t, 0);
  vec4 v = texelFetch(t, clamp(p, ivec2(0), size - 1), 0);
  return inside(p, size) ? v : vec4(0.0);
}

vec4 fetch_clamped(texture2D t, ivec2 p) {
  return texelFetch(t, clamp(p, ivec2(0), textureSize(t, 0) - 1), 0);
}

// ---- The pass's mode words ----

// The kit reads the mode words of the block (the 8-bit flag k[10].x, the input and output
// words k[10].yzw and k[9].w, the mode word k[11].w) into these bits and specialises the
// pipeline on them, with the body's own selector words in VORN_BODY. A device that runs both
// sides of every branch, as the CPU device does, then pays only for the path the pass takes.
layout(constant_id = 0) const uint VORN_FLAGS = 0u;
layout(constant_id = 1) const uint VORN_BODY = 0u;
const uint FLAG_STAGE8 = 1u;          // k[10].x > 0.5
const uint FLAG_INPUT_RAW = 2u;       // 0.5 < k[10].y < 1.5
const uint FLAG_INPUT_CODE8 = 4u;     // k[10].y >= 1.5
const uint FLAG_AUX_RAW = 8u;         // k[10].z > 0.5
const uint FLAG_IMG_RAW = 16u;        // k[9].w > 0.5
const uint FLAG_OUT_RAW = 32u;        // 0.5 < k[10].w <= 1.5
const uint FLAG_OUT_CODE8 = 64u;      // k[10].w > 1.5
const uint FLAG_CODE_TARGET = 128u;   // 0.5 < k[11].w < 1.5
const uint FLAG_LINEAR = 256u;        // fract(k[11].w) > 0.125
const uint FLAG_HALF_TARGET = 512u;   // k[11].w < 0.5

bool flag(uint bit) {
  return (VORN_FLAGS & bit) != 0u;
}
bool stage8() {
  return flag(FLAG_STAGE8);
}
bool code_target() {
  return flag(FLAG_CODE_TARGET);
}
bool linear_space() {
  return flag(FLAG_LINEAR);
}
bool half_target() {
  return flag(FLAG_HALF_TARGET);
}

// ---- Transfer functions ----

float srgb_decode(float c) {
  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
vec3 srgb_decode3(vec3 c) {
  return vec3(srgb_decode(c.r), srgb_decode(c.g), srgb_decode(c.b));
}
float srgb_encode(float l) {
  return l <= 0.0031308 ? 12.92 * l : 1.055 * pow(l, 1.0 / 2.4) - 0.055;
}
// The effects are defined over the code range; outside it there is no code.
vec3 srgb_encode3(vec3 l) {
  l = clamp(l, 0.0, 1.0);
  return vec3(srgb_encode(l.r), srgb_encode(l.g), srgb_encode(l.b));
}
float rec709_encode(float l) {
  return l < 0.018 ? 4.5 * l : 1.099 * pow(l, 0.45) - 0.099;
}

// ---- Half rounding ----

// The half value nearest to x, ties to even. A 32-bit float written into a half target is
// rounded toward zero by the device, which biases the error from pass to pass.
float q16(float x) {
  float a = abs(x);
  if (isnan(x) || isinf(x)) return x;
  float e = -14.0;
  if (a >= exp2(-14.0)) {
    e = floor(log2(a));
    // log2 is not exact: put e right next to a power of two.
    if (a < exp2(e)) e -= 1.0;
    if (a >= exp2(e + 1.0)) e += 1.0;
  }
  return sign(x) * roundEven(a * exp2(10.0 - e)) * exp2(e - 10.0);
}
vec4 q16(vec4 v) {
  return vec4(q16(v.x), q16(v.y), q16(v.z), q16(v.w));
}

vec4 store(vec4 v) {
  return half_target() ? q16(v) : v;
}

// ---- Between the working target and the code domain ----

vec4 read_code(ivec2 p) {
  vec4 w = fetch(src, p);
  if (code_target()) return w;
  vec3 lin = w.a > 0.0 ? w.rgb / w.a : vec3(0.0);
  if (linear_space()) return vec4(clamp(lin, 0.0, 1.0), w.a);
  return vec4(srgb_encode3(lin), w.a);
}

vec4 write_code(vec4 c) {
  float a = clamp(c.a, 0.0, 1.0);
  if (code_target()) return vec4(c.rgb, a);
  if (linear_space()) return store(vec4(c.rgb * a, a));
  return store(vec4(srgb_decode3(c.rgb) * a, a));
}

// ---- Tables and small helpers ----

float tab_node(int i, int row) {
  return fetch(tab, ivec2(i, row)).x;
}

// A polyline over 33 nodes of one table row. Weighted as a·(1 − t) + b·t, so a node comes back
// exactly and a midpoint is the rounded mean, with or without fused multiply-add.
float tab_at(int row, float x) {
  float q = clamp(x, 0.0, 1.0) * 32.0;
  int i = min(int(floor(q)), 31);
  float t = q - float(i);
  return tab_node(i, row) * (1.0 - t) + tab_node(i + 1, row) * t;
}

float spow(float x, float e) {
  return x <= 0.0 ? 0.0 : pow(x, e);
}

// The output of the 8-bit lookup filter: the value cut to a whole code.
float lut8(float x) {
  return clamp(trunc(x), 0.0, 255.0);
}

// ---- The write of the target ----

// No NaN reaches an 8-bit target: it is written as 0.
uvec4 code8_of(vec4 v) {
  v = mix(v, vec4(0.0), isnan(v));
  return uvec4(roundEven(clamp(v, 0.0, 1.0) * 255.0));
}

void put(ivec2 p, vec4 v) {
#if defined(VORN_OUT_RGBA8)
  imageStore(dst, p, code8_of(v));
#else
  imageStore(dst, p, v);
#endif
}

// The pixel this invocation writes, or false past the target's edge.
bool target_pixel(out ivec2 p) {
  p = ivec2(gl_GlobalInvocationID.xy);
  return inside(p, imageSize(dst));
}
