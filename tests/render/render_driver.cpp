// Opens the GPU through the renderer module as the program does, and prints one JSON line: the
// Vulkan and renderer libraries mapped before and after, the adapter report or the error text.

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "src/render/render_module.h"

namespace {

nlohmann::json mapped_gpu_libraries() {
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    if (name.find("vulkan") != std::string::npos || name.find("vorn-render") != std::string::npos)
      found.insert(name);
  }
  return found;
}

}  // namespace

int main() {
  nlohmann::json out;
  out["mapped_before"] = mapped_gpu_libraries();
  auto gpu = render_module::new_for_export();
  out["mapped_after"] = mapped_gpu_libraries();
  if (gpu) {
    out["report"] = render_module::adapter_report(**gpu);
    out["lost"] = (*gpu)->lost->load();
  } else {
    out["error"] = gpu.error();
  }
  std::cout << out.dump() << std::endl;
  return 0;
}
