#pragma once
// The walls around the thumbnail helper once its imaging library is loaded: no new
// privileges, and a system-call filter that leaves it the memory, threads, clocks and the
// reads and writes on descriptors it already holds, and nothing else.
#include <string>

namespace imagepreview::sandbox {

// Installs the filter on the calling process (and every thread it starts later); `socketFd`
// is the only descriptor it may send and receive messages on. False (errno set) when the
// kernel refused; the helper then does not serve.
bool lockDown(int socketFd);

// Whether this architecture has a filter; elsewhere the helper serves with its resource
// limits alone.
bool filterAvailable();

}  // namespace imagepreview::sandbox
