#pragma once
// The thumbnail helper: this same program, started by the server in a mode of its own, that
// loads the imaging library, walls itself in (resource limits, no new privileges, a system-
// call filter) and then turns the pictures the server hands it, as open descriptors, into
// thumbnails. Whatever a picture does to the decoders ends this process, never the server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace imagepreview::helper {

// The first argument that starts the helper instead of the server.
inline constexpr std::string_view kModeArgument = "--thumbnail-helper";

struct Options {
  // Processor time one picture may take; the server's clock stops it after as long.
  std::chrono::milliseconds perImage = std::chrono::seconds(10);
  // The most address space the process may ever hold beyond what it has at start (0: none);
  // each picture is held to far less, what the server granted it.
  uint64_t memoryWall = 0;
  // Pictures that begin with a test marker crash, stall or exhaust the helper. Only the test
  // suites turn this on (the server passes it on from its environment).
  bool testFaults = false;
};

// The process's entry when `argv` asks for the helper: the exit code; nullopt otherwise.
std::optional<int> helperMain(int argc, char** argv);

// The helper's arguments after kModeArgument, as helperMain reads them.
std::optional<Options> parseArguments(int argc, char** argv);

// Answers one picture's requests on `sock`; false once the server has closed its end (or
// broke the protocol). `limited` applies the per-picture limits to this process.
bool serveOne(int sock, const Options& options, bool limited);

}  // namespace imagepreview::helper
