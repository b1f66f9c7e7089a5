#pragma once
// The imaging library, loaded by hand. It and the dozens of libraries it pulls in (vector
// graphics, a whole desktop I/O layer, HDR and office formats...) would take several
// megabytes of every process at start, thumbnails or not, so it is not linked: the thumbnail
// helper loads it with the first thumbnail, and the server process never maps it.
#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <string>
#include <variant>

namespace imagepreview {

// The functions the image pipeline calls, each looked up once by its own name.
#define TAVU_IMAGING_FUNCTIONS(X)    \
  X(g_free)                          \
  X(g_log_set_handler)               \
  X(g_object_ref)                    \
  X(g_object_unref)                  \
  X(vips_autorot)                    \
  X(vips_band_format_isint)          \
  X(vips_block_untrusted_set)        \
  X(vips_cache_set_max)              \
  X(vips_cache_set_max_files)        \
  X(vips_cast)                       \
  X(vips_colourspace)                \
  X(vips_colourspace_issupported)    \
  X(vips_concurrency_set)            \
  X(vips_copy)                       \
  X(vips_error_buffer)               \
  X(vips_error_clear)                \
  X(vips_format_sizeof_unsafe)       \
  X(vips_gifload_source)             \
  X(vips_gifsave_buffer)             \
  X(vips_image_copy_memory)          \
  X(vips_image_get_bands)            \
  X(vips_image_get_format)           \
  X(vips_image_get_height)           \
  X(vips_image_get_int)              \
  X(vips_image_get_interpretation)   \
  X(vips_image_get_typeof)           \
  X(vips_image_get_width)            \
  X(vips_image_hasalpha)             \
  X(vips_image_new_from_memory)      \
  X(vips_image_new_from_memory_copy) \
  X(vips_image_set_int)              \
  X(vips_image_write_to_memory)      \
  X(vips_init)                       \
  X(vips_jpegload_source)            \
  X(vips_jpegsave_buffer)            \
  X(vips_operation_block_set)        \
  X(vips_pngload_source)             \
  X(vips_pngsave_buffer)             \
  X(vips_premultiply)                \
  X(vips_region_new)                 \
  X(vips_region_prepare)             \
  X(vips_reduceh)                    \
  X(vips_reducev)                    \
  X(vips_rint)                       \
  X(vips_source_new_from_descriptor) \
  X(vips_tiffload_source)            \
  X(vips_tiffsave_buffer)            \
  X(vips_unpremultiply)              \
  X(vips_vector_set_enabled)         \
  X(vips_version)

// g_object_ref is also a macro that casts its result; the table calls the function itself.
#undef g_object_ref

// The table of those functions; every entry is set in a table loadImagingLibrary returned.
struct ImagingLibrary {
#define TAVU_DECLARE(name) decltype(&::name) name = nullptr;
  TAVU_IMAGING_FUNCTIONS(TAVU_DECLARE)
#undef TAVU_DECLARE
};

// The file name the library is loaded by.
inline constexpr const char* kImagingLibrary = "libvips.so.42";

// Loads the library (once is enough: the handle stays open for the life of the process) and
// looks up every function of the table; the reason, for the log, when it cannot be loaded,
// lacks a function or has another ABI version than the headers this program was built with.
std::variant<ImagingLibrary, std::string> loadImagingLibrary();

}  // namespace imagepreview
