#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "config/ini.h"
#include "config/settings.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

// The file is checked whole before any of it is applied: a server that starts with half a
// configuration (the rules reset, the address list emptied, the port of the command line)
// is worse than one that does not start. Values that are empty keep what was there, as do
// the later occurrences of a key that counts once; other sections than the default one are
// not looked at.

namespace tavu {

namespace {

constexpr std::string_view kKeys[] = {
    "path",       "port",        "allow",           "rule",
    "log",        "ssl.cert",    "ssl.key",         "image.preview",
    "html.title", "html.notice", "folder.download", "session.timeout"};

bool isKnownKey(std::string_view key) {
  for (std::string_view k : kKeys)
    if (k == key) return true;
  return false;
}

std::string knownKeysText() {
  std::string out;
  for (std::string_view k : kKeys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out.append(s);
  out.push_back('"');
  return out;
}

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

std::optional<bool> parseBoolean(std::string_view s) {
  const std::string v = text::lowerAscii(s);
  for (const char* t : {"true", "yes", "on", "1"})
    if (v == t) return true;
  for (const char* f : {"false", "no", "off", "0"})
    if (v == f) return false;
  return std::nullopt;
}

// Why a file cannot be read: the system's reason, also for a directory, which opens but
// holds no text; nullopt when it can be read. With `content`, the whole file is read into it.
std::optional<std::string> unreadableReason(const std::string& fileName,
                                            std::string* content = nullptr) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text::errorText(errno);
  int err = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  char buf[16384];
  while (err == 0 && content) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return text::errorText(err);
  return std::nullopt;
}

// Keeps the fault that comes first in the file.
class Faults {
 public:
  void add(const IniOrigin& where, std::string reason) {
    if (where.gluedComment) {
      reason += std::string(" (the text from \"") + where.gluedComment +
                "\" on is a comment: write the value between backquotes to keep it)";
    }
    if (!first_ || where.line < first_->line) first_ = ConfigFault{where.line, std::move(reason)};
  }
  const std::optional<ConfigFault>& first() const { return first_; }

 private:
  std::optional<ConfigFault> first_;
};

// Which of the values holds piece number `piece` of their "|"-joined text.
size_t valueOfPiece(const std::vector<std::string>& values, size_t piece) {
  for (size_t i = 0; i < values.size(); ++i) {
    size_t pieces = 1;
    for (char c : values[i])
      if (c == '|') ++pieces;
    if (piece < pieces) return i;
    piece -= pieces;
  }
  return values.empty() ? 0 : values.size() - 1;
}

}  // namespace

std::string configFaultMessage(const std::string& fileName, const ConfigFault& fault) {
  std::string where = "error in " + quoted(fileName);
  if (fault.line > 0) where += ", line " + std::to_string(fault.line);
  return where + ": " + fault.reason;
}

std::optional<ConfigFault> parseConfigurationFile(const std::string& fileName) {
  if (fileName.empty()) return std::nullopt;
  std::string content;
  if (auto why = unreadableReason(fileName, &content))
    return ConfigFault{0, "the file cannot be read: " + *why};
  IniError syntax;
  std::optional<IniDefaults> parsed = parseIni(content, &syntax);
  if (!parsed) return ConfigFault{syntax.line, syntax.reason};
  const IniDefaults& ini = *parsed;

  Faults faults;
  for (const auto& [key, origins] : ini.origins) {
    if (!isKnownKey(key))
      faults.add({origins.front().line, 0},
                 "unknown key " + quoted(key) + " (the keys are " + knownKeysText() + ")");
  }

  // Everything is built on copies and put in place only when the whole file is good.
  Settings s = settings();
  MulPathMgr paths = mulPathMgr();
  AddressLists lists = addressLists();
  Authority rules = authority();

  if (std::string joined(trimWhiteSpace(joinAll(ini, "path"))); !joined.empty()) {
    const std::vector<std::string> pieces = text::splitCopies(joined, '|');
    if (paths.initMulPathMgr(pieces))
      s.sharedDirsText = joined;
    else
      faults.add(ini.origin("path"),
                 "no directory of path is usable: " + unusableDirectoriesReason(pieces));
  }

  if (std::string v = firstOrEmpty(ini, "port"); !v.empty()) {
    auto port = parseDecimal<uint32_t>(v);
    if (port && *port >= 1 && *port <= 65535)
      s.listenPort = *port;
    else
      faults.add(ini.origin("port"),
                 "the port " + quoted(v) + " is not a decimal number from 1 to 65535");
  }

  if (std::string allow = text::removeSpaces(firstOrEmpty(ini, "allow")); !allow.empty()) {
    s.allowText = allow;
    lists.clear();
    if (auto why = allowAddressesFault(allow, lists))
      faults.add(ini.origin("allow"), "the address list is not valid: " + *why);
  }

  if (std::string rule(trimWhiteSpace(joinAll(ini, "rule"))); !rule.empty()) {
    s.ruleText = rule;
    rules.clear();
    if (auto fault = rules.accessRulesFault(rule)) {
      // The joined text was only trimmed, so its pieces are those of the lines in order.
      size_t index = valueOfPiece(*ini.all("rule"), fault->entry);
      faults.add(ini.origin("rule", index), "the rule is not valid: " + fault->reason);
    }
  }

  if (std::string log = firstOrEmpty(ini, "log"); log.empty()) {
    s.logDir.clear();
  } else if (auto abs = makeAbsolute(log)) {
    s.logDir = *abs;
  } else {
    const std::string why = text::errorText(errno);
    faults.add(ini.origin("log"), "the log directory " + quoted(log) +
                                      " cannot be made absolute: the working directory cannot "
                                      "be read: " +
                                      why);
  }

  for (auto [key, field] : {std::pair{"ssl.cert", &Settings::sslCertFile},
                            std::pair{"ssl.key", &Settings::sslKeyFile}}) {
    std::string file = firstOrEmpty(ini, key);
    if (file.empty()) continue;
    if (auto why = unreadableReason(file))
      faults.add(ini.origin(key),
                 std::string(key) + " " + quoted(file) + " cannot be read: " + *why);
    else
      s.*field = file;
  }

  if (std::string v = firstOrEmpty(ini, "image.preview"); v.empty()) {
    s.imagePreview = true;
  } else if (auto on = parseBoolean(v)) {
    s.imagePreview = *on;
  } else {
    faults.add(ini.origin("image.preview"),
               "image.preview " + quoted(v) + " is none of true/false, yes/no, on/off, 1/0");
  }

  if (std::string title = firstOrEmpty(ini, "html.title"); !title.empty()) s.htmlTitle = title;
  if (std::string notice = firstOrEmpty(ini, "html.notice"); !notice.empty()) s.htmlNotice = notice;

  if (std::string v = text::lowerAscii(firstOrEmpty(ini, "folder.download"));
      v.empty() || v == "enable" || v == "disable" || v == "leaf") {
    s.folderDownload = v;
  } else {
    faults.add(ini.origin("folder.download"), "folder.download " +
                                                  quoted(firstOrEmpty(ini, "folder.download")) +
                                                  " is none of enable, disable, leaf");
  }

  if (std::string v = firstOrEmpty(ini, "session.timeout"); !v.empty()) {
    std::string_view t = v;
    // from_chars takes "-" but not "+"; a signed decimal may carry either.
    if (t.size() > 1 && t.front() == '+' && t[1] != '-') t.remove_prefix(1);
    if (auto minutes = parseDecimal<int32_t>(t); minutes && *minutes > 0)
      s.sessionTimeout = *minutes;
    else
      faults.add(ini.origin("session.timeout"),
                 "session.timeout " + quoted(v) +
                     " is not a whole number of minutes from 1 to 2147483647");
  }

  if (faults.first()) return faults.first();
  settings() = std::move(s);
  mulPathMgr() = std::move(paths);
  addressLists() = std::move(lists);
  authority() = std::move(rules);
  return std::nullopt;
}

}  // namespace tavu
