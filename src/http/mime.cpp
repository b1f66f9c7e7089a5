// Content types: a built-in table of the common extensions, widened by the system's
// mime.types, and a content sniffer for names without a known extension.
#include "http/mime.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "text/text.h"

namespace tavu::http {

namespace {

// Turns a file name or a file's first bytes into a Content-Type value. Name lookups go through one
// shared table, filled on first use and never changed after, which is why they can hand out views
// into it. The sniffer needs no table: it runs an ordered list of tests on the bytes and falls
// back to plain text or octet-stream, so it has an answer for empty input too. For content whose
// name says nothing, the active-type check then filters the sniffer's answer.
constexpr std::string_view kUtf8 = "; charset=utf-8";

// The built-in types win over the system file: browsers must get these exactly, whatever the
// local mime.types says.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"epub", "application/epub+zip"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"iso", "application/x-iso9660-image"},
    {"apk", "application/vnd.android.package-archive"},
    {"jar", "application/java-archive"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"mov", "video/quicktime"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"wasm", "application/wasm"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

// Text types named without a charset are sent as UTF-8, like the built-in ones.
std::string withCharset(std::string type) {
  // A type that already carries a charset keeps it, so the parameter is not added twice.
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += kUtf8;
  return type;
}

using TypeTable = std::unordered_map<std::string, std::string>;

// Each line is a type followed by its extensions: "text/x-foo foo bar" adds both foo and bar as
// "text/x-foo; charset=utf-8". emplace leaves an existing key alone, so entries already in the
// table stay, and of two lines naming one extension the first counts.
void addSystemTypes(TypeTable& table, std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Skips blank lines and lines whose first word is not of the form type/subtype.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> ext) table.emplace(text::lowerAscii(ext), withCharset(type));
  }
}

// Built once on first use; read-only afterwards, so lookups need no lock.
const TypeTable& typeTable() {
  static const TypeTable table = [] {
    TypeTable t;
    // These must go in before the system file is read: emplace does not overwrite, so the order
    // alone decides which side wins.
    for (auto& [ext, type] : kBuiltin) t.emplace(std::string(ext), std::string(type));
    std::ifstream file("/etc/mime.types");
    // Without a readable system file the table simply holds the built-in types.
    if (file) addSystemTypes(t, file);
    return t;
  }();
  return table;
}

// Vertical tab (0x0B) is left out on purpose of the matching: isBinaryByte counts it as binary.
bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML opening tag (letters compared without case) followed by a space or '>'.
bool htmlTagAt(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is required, so data ending right after "<B" does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char d = data[i];
    unsigned char t = tag[i];
    // `tag` must be given in upper case. Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48); it is
    // done only where the tag has a letter, so '<', '!' and digits must match exactly.
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  // The byte after the tag keeps "<B" from matching "<BLOCKQUOTE>".
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Reads the leading box: a big-endian length, "ftyp", then four-byte brands. With a length of 24,
// the brands at 8, 16 and 20 are tested.
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                 (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole box must lie within the data, which keeps the loop's reads in bounds; a box longer
  // than the sniffed bytes is not recognised.
  if (box % 4 != 0 || d.size() < box || d.substr(4, 4) != "ftyp") return false;
  // The brands follow the box type; offset 12 is the major brand's version, not a brand.
  for (size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;
    // Three bytes are compared, so "mp41" and "mp42" both match.
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are not counted, nor is anything
// from 0x20 up, so UTF-8 sequences pass as text.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string contentTypeByExtension(std::string_view fileName) {
  return std::string(contentTypeViewByExtension(fileName));
}

std::string_view contentTypeViewByExtension(std::string_view fileName) {
  // Only the last path component counts: the dot in "a.d/readme" gives no extension.
  auto slash = fileName.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  auto dot = base.rfind('.');
  // "name." has no extension, while ".html" has "html". For "a.tar.gz" only "gz" is looked up.
  if (dot == std::string_view::npos || dot + 1 == base.size()) return {};
  const TypeTable& table = typeTable();
  auto it = table.find(text::lowerAscii(base.substr(dot + 1)));
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

std::string sniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Markup may follow leading whitespace, but the binary signatures below are tested on `data`,
  // from its very first byte.
  size_t firstText = 0;
  while (firstText < data.size() && isWhitespace(data[firstText])) ++firstText;
  std::string_view text = data.substr(firstText);

  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (auto tag : kHtmlTags)
    if (htmlTagAt(text, tag)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  using namespace std::string_view_literals;
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  // The byte order marks must be tested before the scan for binary bytes, because UTF-16 text is
  // full of zero bytes ('A' is 00 41).
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("BM")) return "image/bmp";
  // The sv suffix keeps the zero bytes in the signature. As a plain literal it would end at the
  // first zero, become empty and match any data.
  if (starts("\x00\x00\x01\x00"sv)) return "image/x-icon";
  // Twelve bytes are needed for the four-byte form name at offset 8; the size field at 4 to 7 is
  // not checked.
  bool riff = starts("RIFF") && data.size() >= 12;
  if (riff && data.substr(8, 4) == "WEBP") return "image/webp";
  if (riff && data.substr(8, 4) == "WAVE") return "audio/wav";
  if (riff && data.substr(8, 4) == "AVI ") return "video/x-msvideo";
  if (starts("OggS\x00"sv)) return "application/ogg";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("fLaC")) return "audio/flac";
  // This is the EBML header, which Matroska files share, so they are reported as WebM here too.
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  if (isMp4(data)) return "video/mp4";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OTTO")) return "font/otf";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  // Formats packed as zip, such as docx, epub and jar, also end here; only a name tells them
  // apart.
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("Rar!\x1A\x07\x00"sv) || starts("Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (starts("7z\xBC\xAF\x27\x1C")) return "application/x-7z-compressed";
  if (starts("\x00\x61\x73\x6D"sv)) return "application/wasm";

  // Reached only when no signature matched; a single control byte among those looked at makes the
  // content binary.
  for (unsigned char b : text)
    if (isBinaryByte(b)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string sniffPassiveContentType(std::string_view head) {
  std::string type = sniffContentType(head);
  // Script is no document, but a type that says script still must come from a name.
  if (isActiveContentType(type) || type.find("javascript") != std::string::npos)
    return "text/plain; charset=utf-8";
  return type;
}

bool isActiveContentType(std::string_view type) {
  // With no ';' the find gives npos and the whole string is taken. "Text/HTML ; charset=x" is
  // reduced to "text/html" once the trailing space is dropped.
  std::string t = text::lowerAscii(type.substr(0, type.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  // The suffix test also catches XML types not listed by name, such as "application/atom+xml".
  return t == "text/html" || t == "application/xhtml+xml" || t == "image/svg+xml" ||
         t == "text/xml" || t == "application/xml" || t == "text/xsl" || t.ends_with("+xml");
}

}  // namespace tavu::http
