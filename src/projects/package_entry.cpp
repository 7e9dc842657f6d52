// The package module's one entry point.
#include "src/projects/package_module.h"

namespace {

// The values follow the order of Api's fields, because the initialisation is positional.
const package_module::Api kApi{&package::read_zip, &package::write_zip, &package::read_member,
                               &collect::write_archive, &collect::unzip_into};

}  // namespace

// C linkage keeps the symbol unmangled, so load_module finds it by its plain name.
extern "C" __attribute__((visibility("default"))) const package_module::Api* vorn_package_api() {
  return &kApi;
}
