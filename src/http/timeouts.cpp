/*
 * Builds the connection deadlines from the defaults and one environment factor, which multiplies
 * them all so their proportions hold up to rounding.
 */
#include "http/timeouts.h"

#include <cmath>
#include <cstdlib>

namespace tavu::http {

Timeouts Timeouts::scaled(double factor) const {
  auto scale = [factor](Duration d) {
    auto ms = static_cast<long long>(std::llround(static_cast<double>(d.count()) * factor));
    // 75 s times 0.000001 rounds to 0 ms, which would expire at once, so 1 is kept.
    return Duration(ms < 1 ? 1 : ms);
  };
  Timeouts t;
  t.firstBytes = scale(firstBytes);
  t.handshake = scale(handshake);
  t.head = scale(head);
  t.idle = scale(idle);
  t.stall = scale(stall);
  t.bodyGrace = scale(bodyGrace);
  t.bodyPerKilobyte = scale(bodyPerKilobyte);
  t.closing = scale(closing);
  return t;
}

Timeouts Timeouts::fromEnvironment() {
  Timeouts defaults;
  const char* text = std::getenv("TAVU_TIMEOUT_SCALE");
  if (!text || !*text) return defaults;
  char* end = nullptr;
  double factor = std::strtod(text, &end);
  // Text left after the number, as in "0.5x", rejects the whole value.
  if (*end != '\0' || !std::isfinite(factor) || factor <= 0) return defaults;
  return defaults.scaled(factor);
}

}  // namespace tavu::http
