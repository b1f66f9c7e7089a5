#pragma once
// The listening port, tried before anything else starts and reported the one way when it
// cannot be opened.
#include <cstdint>

namespace tavu {

// Whether a listener can take `port` on every IPv4 address right now (nothing stays open).
bool canListen(uint32_t port);

// "listen on PORT fail" on standard error; the caller then exits with 2.
void printListenFailure(uint32_t port);

}  // namespace tavu
