// The compute blur's common part: ffmpeg's gblur recursion over a padded frame in a buffer of
// 32-bit floats, as the filter keeps it. One invocation owns a whole row or column, since the
// recursion runs along it; that costs the same per pixel for any sigma.
// k[0] = (padded width W', padded height H', margin m, ν); k[1] = (1/(1 − ν), postscale,
// margin: 0 zero, 1 the edge pixel, final rounding); k[2] = the channels blurred;
// k[10].y ≥ 1.5: the input holds 8-bit codes. Input and output are in code units.
#extension GL_EXT_samplerless_texture_functions : require

// The row and column passes run this many invocations a group: few on a CPU device, where a
// group is one thread's lanes, more on a graphics card.
layout(constant_id = 0) const uint VORN_GROUP = 64u;

layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1, std140) uniform Block {
  vec4 k[12];
};
layout(set = 0, binding = 2, std430) buffer Padded {
  vec4 buf[];
};
layout(set = 0, binding = 3, rgba32f) uniform writeonly image2D dst;

// A whole number of at least 1, as the executor sizes the buffer (NaN as 1).
uint whole(float v) {
  return v >= 1.0 ? uint(min(v, 4294967040.0)) : 1u;
}

// The padded size, or false when it does not fit the bound buffer: then nothing is touched.
bool padded(out uint w, out uint h) {
  w = whole(k[0].x);
  h = whole(k[0].y);
  uint len = uint(buf.length());
  return w <= len && h <= len / w;
}

int margin() {
  return k[0].z >= 0.0 ? int(min(k[0].z, 16777216.0)) : 0;
}

// The input at p in code units: zero outside, or the nearest edge pixel with the edge margin.
vec4 input_at(ivec2 p, bool edge) {
  ivec2 size = textureSize(src, 0);
  ivec2 q = clamp(p, ivec2(0), size - 1);
  vec4 v = texelFetch(src, q, 0);
  if (k[10].y >= 1.5) v = roundEven(255.0 * v);
  return edge || q == p ? v : vec4(0.0);
}

// The row or column this invocation owns; dispatches wider than a device allows come in rows
// of groups.
uint line_index() {
  return gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * VORN_GROUP;
}

// One step of the recursion, a + ν·b. The filter's x86 code rounds it once, as a fused
// multiply-add; a device with 64-bit floats does the same: the product is exact in double, the
// sum is rounded to odd in double, and so its one rounding to float is correct. Without them,
// a code now and then differs by 1.
#if defined(VORN_F64)
double odd(double s, double e) {
  uvec2 bits = unpackDouble2x32(s);
  if (e == 0.0 || (bits.x & 1u) != 0u) return s;
  // The neighbour toward the exact sum, whose last bit is odd.
  bool up = (e > 0.0) == (s > 0.0);
  return packDouble2x32(up ? uvec2(bits.x + 1u, bits.y)
                           : uvec2(bits.x - 1u, bits.y - (bits.x == 0u ? 1u : 0u)));
}
vec4 step_of(vec4 a, float nu, vec4 b) {
  precise dvec4 p = double(nu) * dvec4(b);
  precise dvec4 s = dvec4(a) + p;
  precise dvec4 t = s - dvec4(a);
  precise dvec4 e = (dvec4(a) - (s - t)) + (p - t);
  return vec4(float(odd(s.x, e.x)), float(odd(s.y, e.y)), float(odd(s.z, e.z)),
              float(odd(s.w, e.w)));
}
#else
vec4 step_of(vec4 a, float nu, vec4 b) {
  return a + nu * b;
}
#endif

// The filter's backward recursion, ptr[x − 1] += ν·ptr[x], over a line of `n` elements
// `stride` apart that ends at `last`, where the forward one left `prev`; the end is first
// scaled by 1/(1 − ν).
void backward(uint last, uint stride, uint n, vec4 prev) {
  float nu = k[0].w;
  uint i = last;
  prev *= k[1].x;
  buf[i] = prev;
  for (uint x = n - 1u; x > 0u; --x) {
    i -= stride;
    prev = step_of(buf[i], nu, prev);
    buf[i] = prev;
  }
}

// The rows: the padded frame read as the forward recursion ptr[x] += ν·ptr[x − 1] runs, its
// first element scaled by 1/(1 − ν), so the row is written once before it runs backward.
void rows_pass() {
  uint w, h;
  uint y = line_index();
  if (!padded(w, h) || y >= h) return;
  int m = margin();
  bool edge = k[1].z > 0.5;
  float nu = k[0].w;
  uint base = y * w;
  ivec2 p = ivec2(-m, int(y) - m);
  vec4 prev = input_at(p, edge) * k[1].x;
  buf[base] = prev;
  for (uint x = 1u; x < w; ++x) {
    prev = step_of(input_at(p + ivec2(x, 0), edge), nu, prev);
    buf[base + x] = prev;
  }
  backward(base + w - 1u, 1u, w, prev);
}

// The columns, after the rows: both recursions down and up each column.
void cols_pass() {
  uint w, h;
  uint x = line_index();
  if (!padded(w, h) || x >= w) return;
  float nu = k[0].w;
  vec4 prev = buf[x] * k[1].x;
  buf[x] = prev;
  uint i = x;
  for (uint y = 1u; y < h; ++y) {
    i += w;
    prev = step_of(buf[i], nu, prev);
    buf[i] = prev;
  }
  backward(i, w, h, prev);
}
