#pragma once
// Writing received content to a file.
#include <cstddef>
#include <string_view>

namespace tavu::fs {

// The page cache takes each write into folios as large as the write allows. Folios of 64 KiB
// come from memory the kernel has just used; much larger ones are carved from big free
// blocks, which a virtual machine may have handed back to its host and must fault in again
// page by page (1 MiB writes measured five times slower than 64 KiB ones on such a machine).
// Smaller pieces only add system calls.
inline constexpr size_t kFileWritePiece = 64 * 1024;

// Writes all of `data` to `fd` in pieces of kFileWritePiece; 0 on success, else the errno of
// the failed write (EIO when a write took nothing).
int writeFileData(int fd, std::string_view data);

}  // namespace tavu::fs
