#pragma once
// Form values and uploaded files of one request, from its query string and its body
// (URL-encoded or multipart).
#include "fs/file_write.h"
#include "http/multipart.h"
#include "http/request.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavu::http {

// The name/value pairs of a query string or URL-encoded body in order, decoded ("+" is a
// space). Pairs with a malformed escape are left out; a pair without "=" has the empty value.
std::vector<std::pair<std::string, std::string>> parseQueryString(std::string_view text);

class FormData {
 public:
  // File bytes kept in memory per request; parts beyond go to temporary files.
  static constexpr uint64_t kFileMemoryLimit = uint64_t(1) << 20;
  // File bytes kept in memory by all requests together: a crowd of uploads spools instead of
  // growing the process.
  static constexpr uint64_t kServerFileMemoryLimit = uint64_t(64) << 20;
  // File bytes all requests hold in memory now.
  static uint64_t serverFileMemory();
  // Text of a URL-encoded body, and of the text fields of a multipart body, in all.
  static constexpr size_t kTextLimit = size_t(10) << 20;

  explicit FormData(uint64_t fileMemoryLimit = kFileMemoryLimit);
  ~FormData();  // removes the spooled files
  FormData(const FormData&) = delete;
  FormData& operator=(const FormData&) = delete;

  void addValue(std::string name, std::string value);
  void addUrlEncoded(std::string_view text);

  // The first value of the field.
  std::optional<std::string> value(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& allValues() const { return values_; }
  // The first file part of the field; nullptr when there is none.
  FilePart* file(std::string_view name);
  const std::deque<std::pair<std::string, FilePart>>& files() const { return files_; }
  void setFileSink(FileSink sink) { sink_ = std::move(sink); }
  // The system error that kept a file part from being written (0 when none), and the spool
  // file it was written to (empty for a part that went to the sink). A full disk is the
  // server's failure, not a malformed body.
  int writeError() const { return writeError_; }
  const std::string& writeErrorPath() const { return writeErrorPath_; }

 private:
  friend class MultipartFormReader;

  uint64_t fileMemoryLimit_;
  uint64_t fileBytes_ = 0;
  uint64_t memoryBytes_ = 0;  // of the file bytes, those held in memory
  size_t textBytes_ = 0;
  size_t metaBytes_ = 0;   // field names, file names and per-part records
  bool spooling_ = false;  // once one part went to a file, so do all later ones
  std::vector<std::pair<std::string, std::string>> values_;
  std::deque<std::pair<std::string, FilePart>> files_;
  std::vector<std::string> spooled_;  // every temporary file made, finished or not
  FileSink sink_;
  int writeError_ = 0;
  std::string writeErrorPath_;
};

// Feeds a multipart/form-data body into a FormData: text parts become values, parts with a
// file name become file parts. Parts without a field name are skipped.
class MultipartFormReader {
 public:
  MultipartFormReader(FormData& form, std::string_view boundary);
  ~MultipartFormReader();
  MultipartFormReader(const MultipartFormReader&) = delete;
  MultipartFormReader& operator=(const MultipartFormReader&) = delete;

  // False once the body turned out malformed, too large in text, or a file could not be
  // written.
  bool feed(std::string_view chunk);
  // True when the whole body was read well up to its closing delimiter.
  bool finish();
  // The closing delimiter was seen; the rest of the body need not be read.
  bool done() const { return parser_.done(); }
  // Offers the file part under way to the form's sink, when none of it went to a spool file.
  bool sinkCurrentPart();

 private:
  enum class Kind { Skip, Text, File };

  bool partBegin(const PartHeaders& headers);
  bool partData(std::string_view data);
  bool partEnd();
  bool countText(size_t n);
  bool countMeta(size_t n);
  bool startSpool();
  bool writeSpool(std::string_view data) { return writeTo(data); }
  // To the current part's file (the spool file or the sink's).
  bool writeTo(std::string_view data);
  bool finishFile();
  bool failWrite(int err);
  bool closeSpool();

  FormData& form_;
  MultipartParser parser_;
  Kind kind_ = Kind::Skip;
  std::string name_;
  std::string text_;
  FilePart file_;
  int fd_ = -1;
  int sinkFd_ = -1;      // the sink's descriptor for the part under way
  fs::PieceWriter out_;  // to fd_ or sinkFd_, whichever the part goes to
  bool sinkFailed_ = false;
};

}  // namespace tavu::http
