#pragma once
// Operation log (console + ops.log in the log directory) and debug log (warn/error lines in
// .tavu/debug.log of the home directory). Every line is written through at once, so a
// killed process loses nothing that was logged.
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavu::log {

// Installs the process-wide logger. Returns the failure reason, or nullopt on success.
std::optional<std::string> setupLogger(const std::string& logDir);

void info(std::string_view message);
void warn(std::string_view message, std::source_location loc = std::source_location::current());
void error(std::string_view message, std::source_location loc = std::source_location::current());
void flush();

}  // namespace tavu::log
