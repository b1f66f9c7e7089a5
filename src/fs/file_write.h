#pragma once
// Writing received content to a file.
#include <cstddef>
#include <memory>
#include <string_view>

namespace tavu::fs {

// The page cache takes each write into folios as large as the write and its offset in the
// file allow, and the cost of a write goes with the number of folios more than with the bytes:
// writes of 256 KiB that each cover one aligned 256 KiB of the file take about 0.15 s per GiB
// on ext4 here, 64 KiB writes 0.19 s, 256 KiB writes off those boundaries 0.20 s. Much larger
// folios are carved from big free blocks, which a virtual machine may have handed back to its
// host and must fault in again page by page (1 MiB writes measured up to five times slower).
inline constexpr size_t kFileWritePiece = 256 * 1024;

// Writes all of `data` to `fd` in pieces of kFileWritePiece; 0 on success, else the errno of
// the failed write (EIO when a write took nothing).
int writeFileData(int fd, std::string_view data);

// Content that arrives in spans of any size, written to a file from a piece boundary on (a
// fresh file) so that every write but the last covers exactly one piece of the file: a span's
// tail that does not fill its piece is held until the next span completes it.
class PieceWriter {
 public:
  PieceWriter() = default;
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Starts writing to `fd` at its current offset; nothing held for an earlier file stays.
  void start(int fd);
  // 0 on success, else the errno of the failed write; a failure may show for bytes given in
  // an earlier call.
  int write(std::string_view data);
  // Writes what is held; the file is complete once this returns 0.
  int finish();

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> held_;  // the start of the piece under way
  size_t heldSize_ = 0;
};

}  // namespace tavu::fs
