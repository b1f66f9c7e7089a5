#pragma once
// How long each step of a connection may take. A transfer that keeps moving is never cut:
// only the request head has a deadline for the whole; a request body must keep a small
// average rate; everything else must merely make progress.
#include <chrono>

namespace tavu::http {

struct Timeouts {
  using Duration = std::chrono::milliseconds;
  // On the shared TLS port: until the first bytes tell a TLS hello from a plain request.
  Duration firstBytes = std::chrono::seconds(30);
  // The TLS handshake, from the hello's first byte to its end.
  Duration handshake = std::chrono::seconds(30);
  // The whole request head, from its first byte.
  Duration head = std::chrono::seconds(60);
  // A connection with no request under way (also before its first): longer than the 60 s
  // browsers and WebDAV clients keep an idle connection, so they close it first.
  Duration idle = std::chrono::seconds(75);
  // A body read, or a write to a client that stopped reading, that moves no byte.
  Duration stall = std::chrono::seconds(60);
  // A request body must keep an average rate: the time its reads may wait in all is this
  // grace plus bodyPerKilobyte for every 1000 bytes that came. The defaults ask for 500 bytes
  // a second, which every network that carries a web page beats by far, while a client that
  // trickles a byte now and then to hold the connection is dropped after the grace.
  Duration bodyGrace = std::chrono::seconds(20);
  Duration bodyPerKilobyte = std::chrono::seconds(2);
  // The TLS close_notify exchange at the end of a connection.
  Duration closing = std::chrono::seconds(5);

  // Every value multiplied by `factor` (at least 1 ms each).
  Timeouts scaled(double factor) const;
  // The defaults, scaled by TAVU_TIMEOUT_SCALE when it holds a positive number: a test
  // harness runs the deadlines in seconds instead of minutes.
  static Timeouts fromEnvironment();
};

}  // namespace tavu::http
