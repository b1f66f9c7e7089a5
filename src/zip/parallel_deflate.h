#pragma once
// Compresses pieces of files on a few threads shared by all archives, while the caller goes
// on reading ahead; the caller takes the results back in the order it needs them. Each
// piece is one call of deflateChunk, so the pieces of one file join into one stream; a piece
// that looks incompressible is left for the writer to store as it is (writeStored).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavu::zip {

class ParallelDeflater {
 public:
  // One piece on its way. Its fields are the caller's once wait() has returned.
  struct Piece {
    std::string dictionary;  // plain bytes before the data (see deflateChunk)
    std::string data;
    bool last = false;
    std::string packed;   // empty when stored
    bool stored = false;  // the data does not compress: it goes as it is, in stored blocks
    uint32_t crc = 0;
    bool ok = false;        // deflate succeeded
    bool finished = false;  // written by the compressing thread, under the deflater's lock
  };

  explicit ParallelDeflater(int level);
  // Waits for the pieces still being compressed: they refer to this object.
  ~ParallelDeflater();
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;

  // Queues a piece for compression.
  std::shared_ptr<Piece> submit(std::string dictionary, std::string data, bool last);
  // Blocks until the piece is compressed.
  void wait(const Piece& piece);
  // Whether the piece is compressed, without waiting.
  bool ready(const Piece& piece) const;

  // Threads that compress, shared by every archive.
  static size_t threads();

 private:
  struct State;
  std::shared_ptr<State> state_;
  int level_;
};

}  // namespace tavu::zip
