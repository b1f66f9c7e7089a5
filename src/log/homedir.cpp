/*
 * Finds the home directory from environment variables and remembers the first one found for the
 * whole process. Cached reads share the lock; a miss takes it exclusively and holds it through the
 * look-up.
 */
#include "log/homedir.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tavu {

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::shared_mutex cacheMu;
std::optional<std::string> cachedHome;

}  // namespace

std::variant<std::string, HomeDirError> lookUpHomeDir() {
  if (std::string home = envText("HOME"); !home.empty()) return home;
  std::string drive = envText("HOMEDRIVE");
  std::string path = envText("HOMEPATH");
  // Both halves are required, since either alone is not a full path.
  if (!drive.empty() && !path.empty()) return drive + path;
  if (std::string profile = envText("USERPROFILE"); !profile.empty()) return profile;
  return HomeDirError{"HOMEDRIVE, HOMEPATH, and USERPROFILE are blank"};
}

std::variant<std::string, HomeDirError> homeDir() {
  {
    std::shared_lock lock(cacheMu);
    if (cachedHome) return *cachedHome;
  }
  std::unique_lock lock(cacheMu);
  // Another thread may have filled the cache between releasing the shared lock and getting this
  // one.
  if (cachedHome) return *cachedHome;
  auto result = lookUpHomeDir();
  // A failure is not kept: the environment may be fixed before the next look-up.
  if (auto* home = std::get_if<std::string>(&result)) cachedHome = *home;
  return result;
}

}  // namespace tavu
