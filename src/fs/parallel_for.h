#pragma once
// Splits per-entry file-system work (one stat per name of a big directory) over a few threads.
// The kernel answers stats of one directory from several threads at once, so a listing of ten
// thousand entries takes a fraction of the time of one thread asking for each in turn.
#include <cstddef>
#include <functional>

namespace tavu::fs {

// Calls `work(begin, end)` for consecutive slices of [0, count), `slice` indices at most each,
// every index exactly once, and returns when all are done. The calling thread takes slices
// itself while up to helperThreads() pool threads join in as they become free; a pool busy
// with other requests therefore never holds the caller up, and no thread is started per call.
// `work` must not throw.
void parallelFor(size_t count, size_t slice, const std::function<void(size_t, size_t)>& work);

// How many pool threads may join one parallelFor (0 on a single core).
unsigned helperThreads();

}  // namespace tavu::fs
