#pragma once
// The listening port, tried before anything else starts and reported the one way when it
// cannot be opened.
#include <cstdint>
#include <optional>
#include <string>

namespace tavu {

// Why a listener cannot take `port` on every IPv4 address right now ("address already in
// use"); nullopt when it can. Nothing stays open.
std::optional<std::string> portProbeFailure(uint32_t port);

// Whether a listener can take `port` on every IPv4 address right now (nothing stays open).
bool canListen(uint32_t port);

// "listen on PORT fail" and, on the next line, the reason, on standard error; the caller
// then exits with 2.
void printListenFailure(uint32_t port, const std::string& reason);

}  // namespace tavu
