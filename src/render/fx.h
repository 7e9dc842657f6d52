#pragma once
// The pass executor: the passes of one chain segment in order, each with its inputs resolved
// (the chain's working target, the chain's own slots, the frame's handles, the pass's picture),
// its uniform block filled with the executor's words, its output made and routed. A texture
// nothing refers to any more goes back to the pool at once, so a long chain needs only a few.
// The large blur (kinds 40 to 42) runs as compute dispatches over one buffer of the chain,
// sized for its largest padded frame before any pass is recorded.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "src/render/batch.h"
#include "src/render/kit.h"

namespace render::fx {

// Numbers below 2^30 in the chain's slots, from 2^30 up among the frame's kept results.
Texture find_input(const TexMap& slots, const Res& res, std::uint32_t number);

// The chain's final working target. Errors: "неизвестный род эффекта {}",
// "род {}: вход из пустого слота {}", "род {}: второй вход из пустого слота {}",
// "род {}: третий вход из пустого слота {}", "род {}: нет текстуры по ручке {}", the kit's;
// for the blur "буфер размытия {} Б больше предела {} Б", "нет буфера размытия",
// "выход вычислительного прохода — только сырая промежуточная" (an output that is no slot),
// "нет вычислительного шейдера", and, on a device without storage buffers or images,
// "вычислительный вариант размытия на устройстве без вычислительных шейдеров" and
// "вычислительные шейдеры недоступны на этом устройстве".
std::expected<Texture, std::string> run_chain(Gpu& gpu, Kit& kit, Encoder& encoder,
                                              std::span<const FxOp> passes, std::uint8_t mode,
                                              std::uint32_t frame_no, bool linear, Texture target,
                                              Res& res);

}  // namespace render::fx
