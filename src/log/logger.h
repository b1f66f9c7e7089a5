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

// Every line is one line: control characters in a message (a file name with a line break, a
// header with an escape sequence) are written as \xHH, so no value can start a line of its own
// or rewrite the terminal. Other bytes, "%" and the backslash included, stay as they are.
std::string escapeControls(std::string_view text);

void info(std::string_view message);
void warn(std::string_view message, std::source_location loc = std::source_location::current());
void error(std::string_view message, std::source_location loc = std::source_location::current());
void flush();

}  // namespace tavu::log
