/*
 * Holds the two process-wide objects, each built on first call.
 */
#include "config/settings.h"

namespace tavu {

Settings& settings() {
  static Settings s;
  return s;
}

LatestVersion& latestVersion() {
  static LatestVersion v;
  return v;
}

}  // namespace tavu
