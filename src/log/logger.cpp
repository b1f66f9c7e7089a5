#include "log/logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "log/homedir.h"
#include "log/rolling_sink.h"

namespace tavu::log {

namespace {

constexpr const char* kOperationPattern = "%Y-%m-%d %H:%M:%S.%e - %v";
constexpr const char* kDebugPattern = "%Y-%m-%d %H:%M:%S.%e[%s:%!:%#] - %v";
constexpr const char* kEol = "\r\n";

// Passes on only the lines at or below a level: spdlog's own sink levels are lower bounds only,
// and the operation outputs must not see warnings.
class UpToLevelSink final : public spdlog::sinks::sink {
 public:
  UpToLevelSink(std::shared_ptr<spdlog::sinks::sink> inner, spdlog::level::level_enum highest)
      : inner_(std::move(inner)), highest_(highest) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level <= highest_) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  spdlog::level::level_enum highest_;
};

std::unique_ptr<spdlog::formatter> formatter(const char* pattern) {
  return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local,
                                                     kEol);
}

// One lock over all outputs, so that every line lands in the same order everywhere.
std::mutex logMu;
std::shared_ptr<spdlog::logger> theLogger;

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// g++ gives a full signature ("std::vector<int> tavu::api::f(T, int) const [with T = ...]").
// The debug log keeps the qualified name without return type and parameters
// ("tavu::api::f"); a lambda keeps its enclosing function ("tavu::f::<lambda(int)>").
std::string qualifiedFunctionName(std::string_view sig) {
  if (!sig.empty() && sig.back() == ']') {
    if (size_t with = sig.rfind(" [with "); with != std::string_view::npos) {
      sig = sig.substr(0, with);
    }
  }
  int angle = 0;
  size_t nameStart = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (angle == 0 && c == 'o' && sig.substr(i, 8) == "operator" &&
        (i == 0 || !isIdentChar(sig[i - 1])) && (i + 8 >= sig.size() || !isIdentChar(sig[i + 8]))) {
      // The operator's own symbol ("<", "()", " int") must not be read as brackets or spaces.
      size_t j = i + 8;
      if (sig.substr(j, 2) == "()") j += 2;
      while (j < sig.size() && sig[j] != '(') ++j;
      i = j - 1;
      continue;
    }
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == ' ' && angle == 0) {
      nameStart = i + 1;
    } else if (c == '(' && angle == 0) {
      std::string name(sig.substr(nameStart, i - nameStart));
      int depth = 0;
      size_t j = i;
      for (; j < sig.size(); ++j) {
        if (sig[j] == '(') ++depth;
        if (sig[j] == ')' && --depth == 0) break;
      }
      if (j + 2 < sig.size() && sig.substr(j + 1, 2) == "::") {
        name += "::" + qualifiedFunctionName(sig.substr(j + 3));
      }
      return name;
    }
  }
  return std::string(sig.substr(nameStart));
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void write(spdlog::level::level_enum level, std::string_view message,
           const std::source_location* loc) {
  try {
    std::lock_guard lock(logMu);
    if (!theLogger) return;
    if (loc == nullptr) {
      theLogger->log(spdlog::source_loc{}, level, spdlog::string_view_t(message));
      return;
    }
    std::string file(baseName(loc->file_name()));
    std::string function = qualifiedFunctionName(loc->function_name());
    spdlog::source_loc where{file.c_str(), static_cast<int>(loc->line()), function.c_str()};
    theLogger->log(where, level, spdlog::string_view_t(message));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log: %s\n", e.what());
  }
}

}  // namespace

std::optional<std::string> setupLogger(const std::string& logDir) {
  try {
    std::vector<spdlog::sink_ptr> sinks;

    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(formatter(kOperationPattern));
    sinks.push_back(std::make_shared<UpToLevelSink>(console, spdlog::level::info));

    if (!logDir.empty()) {
      auto ops = std::make_shared<RollingFileSink>(logDir, "ops.log");
      ops->set_formatter(formatter(kOperationPattern));
      sinks.push_back(std::make_shared<UpToLevelSink>(ops, spdlog::level::info));
    }

    auto home = homeDir();
    std::string homeText =
        std::holds_alternative<std::string>(home) ? std::get<std::string>(home) : std::string();
    auto debug = std::make_shared<RollingFileSink>(homeText + "/.tavu", "debug.log");
    debug->set_formatter(formatter(kDebugPattern));
    debug->set_level(spdlog::level::warn);
    sinks.push_back(debug);

    auto logger = std::make_shared<spdlog::logger>("tavu", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);

    std::lock_guard lock(logMu);
    theLogger = logger;
    spdlog::set_default_logger(logger);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void info(std::string_view message) { write(spdlog::level::info, message, nullptr); }

void warn(std::string_view message, std::source_location loc) {
  write(spdlog::level::warn, message, &loc);
}

void error(std::string_view message, std::source_location loc) {
  write(spdlog::level::err, message, &loc);
}

void flush() {
  try {
    std::lock_guard lock(logMu);
    if (theLogger) theLogger->flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log: %s\n", e.what());
  }
}

}  // namespace tavu::log
