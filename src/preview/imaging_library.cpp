#include "preview/imaging_library.h"

#include <dlfcn.h>

namespace imagepreview {

std::variant<ImagingLibrary, std::string> loadImagingLibrary() {
  void* handle = ::dlopen(kImagingLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::string(why ? why : kImagingLibrary);
  }
  ImagingLibrary api;
  std::string missing;
#define TAVU_RESOLVE(name)                                                 \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name)); \
  if (!api.name && missing.empty()) missing = #name;
  TAVU_IMAGING_FUNCTIONS(TAVU_RESOLVE)
#undef TAVU_RESOLVE
  // The handle stays open for the life of the process: the library cannot be unloaded once
  // it has registered its types.
  if (!missing.empty()) return std::string(kImagingLibrary) + " lacks " + missing;
  // The headers this program was built with must describe the library that was loaded.
  if (api.vips_version(3) - api.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE)
    return std::string(kImagingLibrary) + " has another ABI version";
  return api;
}

}  // namespace imagepreview
