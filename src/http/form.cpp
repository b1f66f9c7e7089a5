/*
 * Collects form fields and uploaded files, and decides where the bytes of each file go. The
 * multipart parser calls partBegin(), partData() and partEnd() for each part; text gathers in
 * text_, while file bytes go to memory, a spool file or the descriptor of the form's sink. Bytes
 * in memory are counted both in the form and in serverMemory, so code that moves or frees them
 * must lower both counts. A callback that returns false ends the reading, and the finished part
 * enters the form only in partEnd().
 */
#include "http/form.h"

#include "fs/file_write.h"
#include "http/url.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace tavu::http {

namespace {

// What a part costs besides its content (the pair, the file record). Names and these records
// have an allowance of their own so that a flood of tiny parts cannot grow memory without
// bound.
constexpr size_t kPartOverhead = 256;
// With kPartOverhead charged per part, this allows at most 10 MiB / 256 = 40960 parts, fewer with
// names counted.
constexpr size_t kMetaLimit = size_t(10) << 20;

// File bytes held in memory by all forms; each successful reserveServerMemory() needs a matching
// releaseServerMemory().
std::atomic<uint64_t> serverMemory{0};
// Freed file memory since the heap was last given back to the system. The allocator keeps
// freed blocks for reuse, so after a burst of uploads the process would stay at its peak.
std::atomic<uint64_t> freedSinceTrim{0};
constexpr uint64_t kTrimAfter = uint64_t(8) << 20;

bool reserveServerMemory(uint64_t n) {
  // Adds first and takes back on refusal, so two threads cannot both pass the check on the same
  // free space.
  uint64_t held = serverMemory.fetch_add(n) + n;
  if (held <= FormData::kServerFileMemoryLimit) return true;
  serverMemory.fetch_sub(n);
  return false;
}

void releaseServerMemory(uint64_t n) {
  if (n == 0) return;
  serverMemory.fetch_sub(n);
  // Call this after the memory is really freed, or the trim finds nothing to give back. An
  // addition lost between the two steps only delays the next trim.
  if (freedSinceTrim.fetch_add(n) + n >= kTrimAfter) {
    freedSinceTrim.store(0);
    ::malloc_trim(0);
  }
}

std::string spoolTemplate() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so path is never empty and back() is valid.
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  path += "tavu-upload-XXXXXX";
  return path;
}

// filename*=charset'language'percent-encoded; only UTF-8 and ASCII are taken, as bytes.
std::optional<std::string> extendedValue(std::string_view v) {
  // In UTF-8''a%20b the quotes are at 5 and 6 and decoding starts at 7; a language between them is
  // ignored.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  auto charset = v.substr(0, q1);
  if (!iequals(charset, "utf-8") && !iequals(charset, "us-ascii")) return std::nullopt;
  return decodePath(v.substr(q2 + 1));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseQueryString(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces are dropped: "a=1&&b" gives a=1 and b with an empty value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = decodeQueryComponent(pair.substr(0, eq));
    auto value = decodeQueryComponent(eq == std::string_view::npos ? std::string_view()
                                                                   : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

FormData::FormData(uint64_t fileMemoryLimit) : fileMemoryLimit_(fileMemoryLimit) {}

FormData::~FormData() {
  for (auto& path : spooled_) ::unlink(path.c_str());
  // Frees the contents before the release below, so that a trim can return them to the system.
  files_.clear();
  releaseServerMemory(memoryBytes_);
}

uint64_t FormData::serverFileMemory() { return serverMemory.load(); }

void FormData::addValue(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

void FormData::addUrlEncoded(std::string_view text) {
  for (auto& [k, v] : parseQueryString(text)) addValue(std::move(k), std::move(v));
}

std::optional<std::string> FormData::value(std::string_view name) const {
  for (auto& [n, v] : values_)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> FormData::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [n, v] : values_)
    if (n == name) out.push_back(v);
  return out;
}

FilePart* FormData::file(std::string_view name) {
  // The pointer stays valid while more parts are added, since appending to a deque moves no
  // element.
  for (auto& [n, f] : files_)
    if (n == name) return &f;
  return nullptr;
}

MultipartFormReader::MultipartFormReader(FormData& form, std::string_view boundary)
    : form_(form),
      parser_(boundary,
              {[this](const PartHeaders& h) { return partBegin(h); },
               [this](std::string_view d) { return partData(d); }, [this] { return partEnd(); }}) {}

MultipartFormReader::~MultipartFormReader() {
  // Open here only when the body broke off inside a spooled part. The file itself is removed by
  // the form.
  if (fd_ >= 0) ::close(fd_);
}

bool MultipartFormReader::feed(std::string_view chunk) { return parser_.feed(chunk); }

bool MultipartFormReader::finish() { return parser_.finish(); }

bool MultipartFormReader::countText(size_t n) {
  // Written as a subtraction so that a huge n cannot overflow; textBytes_ never passes the limit,
  // so it cannot wrap either.
  if (n > FormData::kTextLimit - form_.textBytes_) return false;
  form_.textBytes_ += n;
  return true;
}

bool MultipartFormReader::countMeta(size_t n) {
  if (n > kMetaLimit - form_.metaBytes_) return false;
  form_.metaBytes_ += n;
  return true;
}

bool MultipartFormReader::partBegin(const PartHeaders& headers) {
  // Skip is the starting state, so every early `return true` below makes partData() drop the
  // content. The overhead is charged to skipped parts too.
  kind_ = Kind::Skip;
  name_.clear();
  text_.clear();
  file_ = FilePart{};
  if (!countMeta(kPartOverhead)) return false;
  auto disposition = partHeader(headers, "Content-Disposition");
  if (!disposition) return true;
  auto params = parseHeaderParams(*disposition);
  if (!params) return false;
  if (params->value != "form-data") return true;
  auto name = params->get("name");
  if (!name || name->empty()) return true;
  name_ = std::move(*name);
  if (!countMeta(name_.size())) return false;

  std::optional<std::string> fileName;
  // The extended name wins; if it is missing or cannot be used, the plain one is taken. An empty
  // file name still makes a file part.
  if (auto ext = params->get("filename*")) fileName = extendedValue(*ext);
  if (!fileName) fileName = params->get("filename");
  if (!fileName) {
    kind_ = Kind::Text;
    return true;
  }
  kind_ = Kind::File;
  file_.fileName = std::move(*fileName);
  file_.contentType = std::string(partHeader(headers, "Content-Type").value_or(""));
  if (!countMeta(file_.fileName.size() + file_.contentType.size())) return false;
  // The sink is asked first, even when earlier parts were spooled. Its true means "taken", so a
  // failed write has to be read from sinkFailed_.
  if (sinkCurrentPart()) return !sinkFailed_;
  if (form_.spooling_) return startSpool();
  return true;
}

bool MultipartFormReader::sinkCurrentPart() {
  // A part goes to one descriptor only, so one that already has a spool file or a sink is not
  // offered again.
  if (kind_ != Kind::File || fd_ >= 0 || sinkFd_ >= 0 || !form_.sink_) return false;
  int fd = form_.sink_(name_, file_);
  if (fd < 0) return false;
  sinkFd_ = fd;
  file_.sunk = true;
  out_.start(fd);
  // Bytes that arrived before the sink took the part are written first, to keep their order.
  // file_.size already includes them.
  std::string held = std::move(file_.data);
  file_.data = std::string();
  const uint64_t moved = held.size();
  bool written = writeTo(held);
  held = std::string();
  // Both counts fall, as sunk bytes use none of the request's allowance; startSpool() lowers only
  // memoryBytes_.
  form_.memoryBytes_ -= moved;
  form_.fileBytes_ -= moved;
  releaseServerMemory(moved);
  if (!written) sinkFailed_ = true;
  return true;
}

bool MultipartFormReader::partData(std::string_view data) {
  switch (kind_) {
    case Kind::Skip:
      return true;
    case Kind::Text:
      if (!countText(data.size())) return false;
      text_.append(data);
      return true;
    case Kind::File:
      break;
  }
  if (sinkFd_ >= 0) {
    // Bytes given to the sink take nothing of the memory allowance.
    if (sinkFailed_ || !writeTo(data)) return false;
    file_.size += data.size();
    return true;
  }
  // fileBytes_ can exceed the limit, and std::min keeps the subtraction from wrapping. With 1 MiB
  // allowed and 900 KiB used, a 200 KiB chunk does not fit in the remaining 124 KiB and starts the
  // spool. The reservation comes last because it changes the server's count and must not happen
  // when another test fails.
  if (fd_ < 0 && !form_.spooling_ &&
      data.size() <= form_.fileMemoryLimit_ - std::min(form_.fileBytes_, form_.fileMemoryLimit_) &&
      reserveServerMemory(data.size())) {
    file_.data.append(data);
    form_.memoryBytes_ += data.size();
  } else {
    if (fd_ < 0 && !startSpool()) return false;
    if (!writeSpool(data)) return false;
  }
  file_.size += data.size();
  form_.fileBytes_ += data.size();
  return true;
}

bool MultipartFormReader::partEnd() {
  switch (kind_) {
    case Kind::Skip:
      return true;
    case Kind::Text:
      form_.addValue(std::move(name_), std::move(text_));
      return true;
    case Kind::File:
      if (sinkFailed_) {
        sinkFd_ = -1;
        return false;
      }
      // sinkFd_ is reset only after finishFile(), because failWrite() reads it to tell a sink's
      // error from a spool file's.
      if ((sinkFd_ >= 0 || fd_ >= 0) && !finishFile()) {
        sinkFd_ = -1;
        return false;
      }
      sinkFd_ = -1;
      if (fd_ >= 0 && !closeSpool()) return false;
      form_.files_.emplace_back(std::move(name_), std::move(file_));
      return true;
  }
  return true;
}

// Moves the current file part, and every later one, from memory to a temporary file.
bool MultipartFormReader::startSpool() {
  std::string path = spoolTemplate();
  // mkostemp fills in the X's in place, so path then names the new file.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    file_.spooledPath = path;
    return failWrite(errno);
  }
  // Recorded before any write can fail, so the form's destructor removes the file in every case.
  form_.spooled_.push_back(path);
  form_.spooling_ = true;
  fd_ = fd;
  out_.start(fd);
  file_.spooledPath = std::move(path);
  std::string held = std::move(file_.data);
  file_.data = std::string();
  bool written = writeSpool(held);
  const uint64_t moved = held.size();
  // Frees the buffer before the counts drop, for the trim in releaseServerMemory().
  held = std::string();
  form_.memoryBytes_ -= moved;
  releaseServerMemory(moved);
  return written;
}

bool MultipartFormReader::failWrite(int err) {
  // Keeps the first error, as later ones may only follow from it. Returning false lets callers
  // pass the failure straight on.
  if (form_.writeError_ == 0) {
    form_.writeError_ = err;
    form_.writeErrorPath_ = sinkFd_ >= 0 ? std::string() : file_.spooledPath;
  }
  return false;
}

bool MultipartFormReader::writeTo(std::string_view data) {
  if (int err = out_.write(data)) return failWrite(err);
  return true;
}

bool MultipartFormReader::finishFile() {
  if (int err = out_.finish()) return failWrite(err);
  return true;
}

bool MultipartFormReader::closeSpool() {
  int fd = fd_;
  // Cleared before close(), so the destructor cannot close the same number again, whatever close()
  // reports. EINTR is not a failure here, since Linux has released the descriptor by then.
  fd_ = -1;
  // Some file systems report a failed write only here.
  if (::close(fd) != 0 && errno != EINTR) return failWrite(errno);
  return true;
}

}  // namespace tavu::http
