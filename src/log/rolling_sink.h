#pragma once
// A size-rolled file: "name" in "dir"; when it has reached maxBytes before a write it becomes
// "N.name" (N one above the highest existing number) and a new empty file is started; at most
// maxFiles rolled files are kept. The directory is created on the first write.
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tavu::log {

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 1000 * 1024;
  static constexpr int kDefaultMaxFiles = 100;

  RollingFileSink(std::string dir, std::string name, uint64_t maxBytes = kDefaultMaxBytes,
                  int maxFiles = kDefaultMaxFiles);
  ~RollingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool ensureOpen();
  void roll();

  std::string dir_;
  std::string name_;
  uint64_t maxBytes_;
  int maxFiles_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace tavu::log
