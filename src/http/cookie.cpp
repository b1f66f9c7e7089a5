/*
 * Builds the text of one Set-Cookie value: the name and filtered value first, then each attribute
 * that is set, led by "; ".
 */
#include "http/response.h"

namespace tavu::http {

namespace {

bool cookieValueByte(unsigned char c) {
  return c >= 0x20 && c <= 0x7e && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::string serializeCookie(const Cookie& c) {
  std::string value;
  for (unsigned char ch : c.value)
    if (cookieValueByte(ch)) value.push_back(static_cast<char>(ch));
  // Quoted after the filter has dropped the value's own quotes, so the added pair is the only one.
  if (value.find_first_of(" ,") != std::string::npos) value = '"' + value + '"';

  std::string out = c.name;
  out += '=';
  out += value;
  if (!c.path.empty()) {
    out += "; Path=";
    out += c.path;
  }
  if (c.expires) {
    out += "; Expires=";
    out += httpDate(*c.expires);
  }
  if (c.maxAgeZero) out += "; Max-Age=0";
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.sameSite.empty()) {
    out += "; SameSite=";
    out += c.sameSite;
  }
  return out;
}

}  // namespace tavu::http
