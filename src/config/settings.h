#pragma once
// The process-wide settings record. Written only during start-up (command line, then the
// configuration file); read-only afterwards, except the latest version text.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tavu {

inline constexpr const char* appVersion = "1.10";
inline constexpr const char* websiteUrl = TAVU_WEBSITE_URL;
inline constexpr const char* authorAddress = TAVU_AUTHOR_ADDRESS;

struct Settings {
  std::string sharedDirsText = ".";
  uint32_t listenPort = 80;
  std::string allowText;
  std::string ruleText;
  std::string logDir;
  std::string configFile;
  std::string sslCertFile;
  std::string sslKeyFile;
  bool imagePreview = true;
  std::string htmlTitle = "Mola File Explorer";
  std::string htmlNotice;
  std::string folderDownload = "enable";
  int32_t sessionTimeout = 30;

  bool tlsOn() const { return !sslCertFile.empty() && !sslKeyFile.empty(); }
};

Settings& settings();

// The one value that changes while serving: replaced whole by the version poll and read by
// page rendering, so readers always see either the old or the new text.
class LatestVersion {
 public:
  std::string get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::string v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

LatestVersion& latestVersion();

}  // namespace tavu
