/*
 * Writes the name in two passes over its bytes, neither of which lets a quote or line break
 * through into the header; `type` is copied as it is.
 */
#include "http/content_disposition.h"

namespace tavu::http {

std::string contentDisposition(std::string_view type, std::string_view fileName) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(type);
  out += "; filename=\"";
  for (unsigned char c : fileName)
    out += (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '%' || c == ';')
               ? '_'
               : static_cast<char>(c);
  out += "\"; filename*=UTF-8''";
  // Encodes bytes, not characters: "é" in UTF-8 is "__" above and "%C3%A9" here.
  for (unsigned char c : fileName) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tavu::http
