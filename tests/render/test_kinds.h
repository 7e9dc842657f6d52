#pragma once
// The tests' own effect kinds, given to a kit through its override table: 9 brings the pass's
// picture into the chain, 10 applies the common parts' functions to its input.

#include "render_test_kinds.h"
#include "src/render/kit.h"

namespace test_kinds {

inline constexpr std::uint32_t kPicture = 9;
inline constexpr std::uint32_t kProbe = 10;

inline void install(render::fx::Kit& kit) {
  namespace s = render_test_kinds;
  kit.overrides[kPicture] = {"fs", s::picture_rgba8(), s::picture_rgba16f(), s::picture_rgba32f()};
  kit.overrides[kProbe] = {"fs", s::probe_rgba8(), s::probe_rgba16f(), s::probe_rgba32f()};
}

}  // namespace test_kinds
