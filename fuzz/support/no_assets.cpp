// The targets serve no pages: the table of embedded files is empty.
#include "web/embedded_files.h"

namespace tavu::embedded {

std::span<const File> files() { return {}; }

}  // namespace tavu::embedded
