#include "test_helpers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace tavutest {

std::string fieldsText(const Fields& fields) {
  std::string text;
  for (const auto& [k, v] : fields) text += k + "=" + v + " ";
  return text;
}

// Values go in unescaped, so none may contain the boundary line, which would end its part early.
// With no fields and no file, just the closing delimiter remains.
std::string multipartBody(const Fields& fields, const std::optional<FileField>& file) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  if (file) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            file->fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file->data +
            "\r\n";
  }
  body += "--" + kBoundary + "--\r\n";
  return body;
}

HttpReply sendMultipart(unsigned port, const std::string& method, const std::string& path,
                        const Fields& fields, const std::optional<FileField>& file) {
  return request(port, method, path, {kMultipartType}, multipartBody(fields, file));
}

// equal_range keeps equal keys in insertion order, so cookies come out as they were put into the
// header map.
std::vector<std::string> setCookies(const HttpReply& r) {
  std::vector<std::string> out;
  auto [b, e] = r.headers.equal_range("set-cookie");
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// The first matching cookie wins. For "JWT=abc; Path=/" the semicolon is at 7, so substr(4, 3)
// gives "abc"; without a semicolon the count stays huge and the rest of the line is taken.
std::string jwtOf(const HttpReply& r) {
  for (const std::string& c : setCookies(r))
    if (c.starts_with("JWT=")) return c.substr(4, c.find(';') - 4);
  return {};
}

// The credentials are not percent-encoded here, so a caller must pass text that is already valid
// in a form body. A wrong status is recorded as a test failure without stopping the test.
std::string loginCookie(unsigned port, const std::string& user, const std::string& pwd) {
  HttpReply r = request(port, "POST", "/tavu/session", {kFormType}, "user=" + user + "&pwd=" + pwd);
  EXPECT_EQ(r.status, 201) << r.body;
  std::string jwt = jwtOf(r);
  if (jwt.empty()) return {};
  return "Cookie: JWT=" + jwt;
}

HttpReply getWithCookie(unsigned port, const std::string& target, const std::string& cookie) {
  std::vector<std::string> headers;
  if (!cookie.empty()) headers.push_back(cookie);
  return request(port, "GET", target, headers);
}

namespace {

// Entries may vanish while a server works in the directory (its temporary names): such an
// entry is simply not listed, and nothing resolves paths against the file system (as
// std::filesystem::relative would, which throws when an entry goes mid-way).
void collect(const std::string& dir, const std::string& rel, std::vector<std::string>& names) {
  // Names are gathered and the directory closed before descending, so deep trees do not hold one
  // open descriptor per level.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> here;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") here.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : here) {
    struct stat st {};
    // lstat reports a link as a link, so a link to a directory is listed but not entered, and link
    // cycles cannot trap the recursion.
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    names.push_back(rel + n);
    if (S_ISDIR(st.st_mode)) collect(dir + "/" + n, rel + n + "/", names);
  }
}

}  // namespace

// Sorting removes the dependence on readdir order. It compares whole paths bytewise, so "a.txt"
// comes between "a" and "a/b".
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> names;
  collect(dir, "", names);
  std::sort(names.begin(), names.end());
  return names;
}

// The zeroed struct makes a path that cannot be examined yield 0. The mask keeps the setuid,
// setgid and sticky bits too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The mask can be read only by setting it, so it is 0 for a moment for the whole process; no other
// thread should create files meanwhile.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

void setMtime(const std::string& path, time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::set<std::string> davHrefs(const std::string& body) {
  std::set<std::string> out;
  std::regex re("<D:href>([^<]*)</D:href>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it)
    out.insert((*it)[1]);
  return out;
}

std::string debugLog(const TavuServer& s) { return readFile(s.home() + "/.tavu/debug.log"); }

bool waitForDebugLine(const TavuServer& s, const std::string& needle) {
  return eventually([&] { return debugLog(s).find(needle) != std::string::npos; },
                    std::chrono::seconds(5));
}

namespace {

void setListedTime(const std::string& path) {
  const timespec ts[2] = {{kListedTime, 0}, {kListedTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

void setAllTimes(const std::string& root) {
  setListedTime(root);
  // Changing an entry's times leaves its parent's modification time alone, so the root may be done
  // first. The iterator does not descend into linked directories.
  for (const auto& e : fs::recursive_directory_iterator(root)) setListedTime(e.path().string());
}

std::string listingHead(int virtualRoot, const std::string& currentMask) {
  return "{\"virtualRoot\":" + std::to_string(virtualRoot) + ",\"currentMask\":\"" + currentMask +
         "\",\"files\":[";
}

std::string entryJson(const std::string& name, const std::optional<std::string>& path, bool dir,
                      long size, const std::string& icon, const std::string& mask,
                      const std::string& guestMask, bool hasSubDir) {
  std::string s = "{\"name\":\"" + name + "\"";
  if (path) s += ", \"path\":\"" + *path + "\"";
  return s + ", \"dir\":" + (dir ? "true" : "false") + ", \"size\":" + std::to_string(size) +
         ", \"modified\":\"" + kListedModified + "\", \"icon\":\"" + icon + "\", \"mask\":\"" +
         mask + "\",\"guestMask\":\"" + guestMask +
         "\",\"hasSubDir\":" + (hasSubDir ? "true" : "false") + "}";
}

namespace {
const std::string kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

// At most 4 bits are left over between bytes, so high bits shifted out of acc are no longer
// needed. "M" (77) emits 77 >> 2 = 19, "T"; the remaining 2 bits, padded with zeros, give 16, "Q".
std::string b64url(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kB64[(acc << (6 - bits)) & 63];
  return out;
}

// Takes alphabet characters only, so a token must be split at its dots first. "TQ" gathers 12
// bits, 1232; shifting right by 4 gives 77, "M", and the 4 padding bits are dropped.
std::string unb64url(const std::string& in) {
  std::string out;
  int bits = 0;
  uint32_t acc = 0;
  for (char c : in) {
    acc = acc << 6 | uint32_t(kB64.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string hmac256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The digest is raw bytes and may contain zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string craftToken(const std::string& claims, const std::string& key, const std::string& alg) {
  // The signature covers the encoded text with its dot, not the JSON. alg only changes the header;
  // the MAC stays SHA-256 whatever it says.
  std::string signedPart = b64url(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + b64url(claims);
  return signedPart + "." + (key.empty() ? std::string() : b64url(hmac256(key, signedPart)));
}

}  // namespace tavutest
