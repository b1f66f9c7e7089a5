#include "zip/parallel_deflate.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "http/blocking.h"
#include "zip/deflate_chunk.h"

namespace tavu::zip {

namespace {

// A few threads: archives are made next to everything else the server does, and past four
// the temporary file and the client are what limit an archive.
constexpr size_t kMaxThreads = 4;

boost::asio::thread_pool& compressors() {
  // Never destroyed: a producer may still be waiting on it while the process exits.
  static auto* pool = new boost::asio::thread_pool(ParallelDeflater::threads());
  return *pool;
}

}  // namespace

struct ParallelDeflater::State {
  std::mutex mutex;
  std::condition_variable changed;
  size_t pending = 0;
};

size_t ParallelDeflater::threads() {
  size_t hw = tavu::usableCores();
  return std::clamp<size_t>(hw / 2, 1, kMaxThreads);
}

ParallelDeflater::ParallelDeflater(int level) : state_(std::make_shared<State>()), level_(level) {}

ParallelDeflater::~ParallelDeflater() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->pending == 0; });
}

std::shared_ptr<ParallelDeflater::Piece> ParallelDeflater::submit(std::string dictionary,
                                                                  std::string data, bool last) {
  auto piece = std::make_shared<Piece>();
  piece->dictionary = std::move(dictionary);
  piece->data = std::move(data);
  piece->last = last;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->pending;
  }
  boost::asio::post(compressors(), [state = state_, piece, level = level_] {
    std::string packed;
    const bool stored = level == 0 || looksIncompressible(piece->data);
    bool ok = stored || deflateChunk(piece->dictionary, piece->data, piece->last, level, packed);
    // The room reserved for the worst case is given back while the piece waits its turn.
    if (packed.capacity() > 2 * packed.size() + 64 * 1024) packed.shrink_to_fit();
    uint32_t crc = crc32Of(piece->data);
    {
      std::lock_guard lock(state->mutex);
      piece->packed = std::move(packed);
      piece->stored = stored;
      piece->crc = crc;
      piece->ok = ok;
      piece->finished = true;
      --state->pending;
    }
    state->changed.notify_all();
  });
  return piece;
}

void ParallelDeflater::wait(const Piece& piece) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&piece] { return piece.finished; });
}

bool ParallelDeflater::ready(const Piece& piece) const {
  std::lock_guard lock(state_->mutex);
  return piece.finished;
}

}  // namespace tavu::zip
