/*
 * Overlays the settings and tables already filled from the command line with the keys of an INI
 * file. The file is read and parsed completely before the first setting changes, so a failure in
 * either step leaves everything as it was. After that the keys are applied one by one, and a bad
 * port, timeout or certificate path is skipped while later keys still apply.
 */
#include "config/config_file.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "config/ini.h"
#include "config/settings.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

namespace {

std::string trim(std::string_view s) { return std::string(trimWhiteSpace(s)); }

// Two path lines "/a" and "/b" give "/a|/b", the form the flags use. A missing key gives an empty
// string.
std::string joinAll(const IniDefaults& ini, std::string_view key) {
  std::string out;
  if (const auto* values = ini.all(key)) {
    for (size_t i = 0; i < values->size(); ++i) {
      if (i > 0) out.push_back('|');
      out += (*values)[i];
    }
  }
  return out;
}

std::string firstOrEmpty(const IniDefaults& ini, std::string_view key) {
  const std::string* v = ini.first(key);
  return v ? *v : std::string{};
}

// Whole text must be the number; from_chars already refuses blanks and a leading "+".
template <typename T>
std::optional<T> parseDecimal(std::string_view s) {
  // A number too large for T sets ec, and "80x" stops before the end of the text; both give
  // nullopt.
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool namesNonDirectory(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

std::optional<std::string> readWholeFile(const std::string& fileName) {
  if (fileName.empty()) return std::nullopt;
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f) != 0;  // a directory opens but fails on read
  std::fclose(f);
  // Drops what was read before the error, since half a file might still parse.
  if (failed) return std::nullopt;
  return text;
}

}  // namespace

void parseConfigurationFile(const std::string& fileName) {
  std::optional<std::string> text = readWholeFile(fileName);
  if (!text) return;
  std::optional<IniDefaults> parsed = parseIni(*text);
  if (!parsed) return;
  const IniDefaults& ini = *parsed;
  Settings& s = settings();

  std::string paths = trim(joinAll(ini, "path"));
  if (mulPathMgr().initMulPathMgr(text::splitCopies(paths, '|'))) s.sharedDirsText = paths;

  if (const std::string* v = ini.first("port")) {
    // Decimal only: "0120" is 120 here but 80 as a flag, and "0x50" is refused.
    if (auto port = parseDecimal<uint32_t>(*v); port && *port != 0) s.listenPort = *port;
  }

  if (std::string allow = text::removeSpaces(firstOrEmpty(ini, "allow")); !allow.empty()) {
    s.allowText = allow;
    // The lists may hold entries from --allow, so they are emptied before the file's list is
    // parsed.
    addressLists().clear();
    parseAllowAddresses(allow);
  }

  if (std::string rule = trim(joinAll(ini, "rule")); !rule.empty()) {
    s.ruleText = rule;
    authority().clear();
    authority().parseAccessRules(rule);
  }

  // A file without a log key also clears the directory set by --log.
  if (std::string log = firstOrEmpty(ini, "log"); log.empty()) {
    s.logDir.clear();
  } else if (auto abs = makeAbsolute(log)) {
    s.logDir = *abs;
  }

  if (std::string cert = firstOrEmpty(ini, "ssl.cert"); namesNonDirectory(cert))
    s.sslCertFile = cert;
  if (std::string key = firstOrEmpty(ini, "ssl.key"); namesNonDirectory(key)) s.sslKeyFile = key;

  // Only "false", in any letter case, turns previews off; a missing key or "0" leaves them on.
  s.imagePreview = text::lowerAscii(firstOrEmpty(ini, "image.preview")) != "false";

  if (std::string title = firstOrEmpty(ini, "html.title"); !title.empty()) s.htmlTitle = title;
  if (std::string notice = firstOrEmpty(ini, "html.notice"); !notice.empty()) s.htmlNotice = notice;

  s.folderDownload = text::lowerAscii(firstOrEmpty(ini, "folder.download"));

  if (const std::string* v = ini.first("session.timeout")) {
    std::string_view t = *v;
    // from_chars takes "-" but not "+"; a signed decimal may carry either.
    if (t.size() > 1 && t.front() == '+' && t[1] != '-') t.remove_prefix(1);
    // "+30" has lost its sign by now and gives 30; "0", "-5" and "+-5" keep the previous lifetime.
    if (auto minutes = parseDecimal<int32_t>(t); minutes && *minutes > 0)
      s.sessionTimeout = *minutes;
  }
}

}  // namespace tavu
