/*
 * Checks the issue, verification and revocation of signed tokens and the key file behind them. The
 * helpers build tokens with OpenSSL directly, so the code under test is measured against a second
 * implementation and can be given tokens it would not issue itself. The key is process-wide state,
 * so a test sets or loads it before it makes or checks tokens. Times are passed in as fixed
 * numbers, which keeps the expiry limits exact.
 */
#include "access/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/stat.h>
#include <fstream>
#include <string>
#include <vector>

#include "access/authority.h"
#include "tavu_process.h"
#include "test_helpers.h"

namespace tavu {
namespace {

const std::string kKey = "0123456789abcdef";
// In base64url order, so a character's index is its 6-bit value.
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr int64_t kNow = 1700000000;

using tavutest::b64url;
using tavutest::unb64url;

// Adds = up to a multiple of four when asked. Tokens carry no padding, so this form serves to
// build ones that must be refused.
std::string b64url(const std::string& in, bool pad) {
  std::string out = tavutest::b64url(in);
  while (pad && out.size() % 4) out += '=';
  return out;
}

std::string mac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // The length comes from the digest, 32 bytes for SHA-256, and the result may contain zero bytes.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sign(const std::string& header, const std::string& claims,
                 const std::string& key = kKey, const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded text with its dot, not the JSON inside it.
  std::string input = b64url(header) + "." + b64url(claims);
  return input + "." + b64url(mac(md, key, input));
}

std::vector<std::string> parts(const std::string& token) {
  // Starts with one empty part, so a token with two dots gives three parts even if some are empty.
  std::vector<std::string> out(1);
  for (char c : token) {
    if (c == '.')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

Authority accountsOf(std::initializer_list<std::string> names) {
  Authority a;
  for (const auto& n : names) a.accounts[n] = "pw";
  return a;
}

TEST(Token, IssueAndVerify) {
  setTokenKey(kKey);
  // Besides a plain name: UTF-8, characters that JSON must escape, and bytes that are not valid
  // UTF-8. Each has to come back unchanged.
  const std::string names[] = {"root", "Jos\xC3\xA9", "a\"b\\c", "\xFF\xFE raw"};
  Authority a;
  for (const auto& n : names) a.accounts[n] = "pw";
  for (const auto& name : names) {
    std::string token = createToken(name, 30, kNow);
    auto p = parts(token);
    ASSERT_EQ(p.size(), 3u) << token;
    EXPECT_EQ(unb64url(p[0]), kHeader);
    EXPECT_EQ(p[2], b64url(mac(EVP_sha256(), kKey, p[0] + "." + p[1])));
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_EQ(getAccountFromToken(token, a, kNow), name);
    // Valid through the second "exp" names, not after.
    EXPECT_EQ(getAccountFromToken(token, a, kNow + 1800), name);
    // 30 minutes are 1800 seconds, so this is the first second after the expiry.
    EXPECT_EQ(getAccountFromToken(token, a, kNow + 1801), "");
  }
  EXPECT_EQ(unb64url(parts(createToken("root", 30, kNow))[1]),
            R"({"acc":"root","exp":1700001800})");
  EXPECT_EQ(unb64url(parts(createToken("a\"b\\c", 5, kNow))[1]),
            R"({"acc":"a\"b\\c","exp":1700000300})");
}

TEST(Token, RevokedUntilItsExpiry) {
  // Another time than the other cases, since revocations last for the whole process.
  constexpr int64_t kNow = 1800000000;
  setTokenKey(kKey);
  Authority a = accountsOf({"root"});
  const std::string ended = createToken("root", 30, kNow);
  // One minute longer than the first token, so its claims and therefore its text differ, and
  // revoking one must not touch the other.
  const std::string other = createToken("root", 31, kNow);
  revokeToken(ended, a, kNow + 10);
  EXPECT_EQ(getAccountFromToken(ended, a, kNow + 10), "");
  // Still the last valid second of the token, so the refusal comes from the revocation and not
  // from the expiry.
  EXPECT_EQ(getAccountFromToken(ended, a, kNow + 1800), "");
  EXPECT_EQ(getAccountFromToken(other, a, kNow + 10), "root");
  // An invalid token is not remembered, and revoking it leaves valid ones alone.
  revokeToken(ended + "x", a, kNow);
  // Issued an hour earlier for one minute, so it had run out long before the call.
  revokeToken(createToken("root", 1, kNow - 3600), a, kNow);
  EXPECT_EQ(getAccountFromToken(other, a, kNow), "root");
  // A login in the same second as the ended session gets a token of its own.
  const std::string again = createToken("root", 30, kNow);
  // HMAC gives equal output for equal input, so the new token must differ in what is signed, or it
  // would be the revoked one again.
  EXPECT_NE(again, ended);
  EXPECT_EQ(getAccountFromToken(again, a, kNow + 10), "root");
}

TEST(Token, RefusedTokens) {
  setTokenKey(kKey);
  Authority a = accountsOf({"root"});
  const std::string claims = R"({"acc":"root","exp":1700001800})";
  const std::string good = sign(kHeader, claims);
  auto p = parts(good);
  std::string alteredSig = good;
  // Away from the end, where a character may hold unused bits, and swapped for a letter that
  // surely differs, so the decoded signature really changes.
  alteredSig[alteredSig.size() - 10] = alteredSig[alteredSig.size() - 10] == 'A' ? 'B' : 'A';
  // The last character of a 32-byte signature carries two unused bits; with one of them set
  // the text still decodes to the same bytes in a lax decoder.
  std::string sloppySig = good;
  // 43 characters hold 258 bits for 256 bits of signature. Flipping the lowest bit of the index
  // changes one of the two spare bits.
  sloppySig.back() = kAlphabet[kAlphabet.find(good.back()) ^ 1];

  struct Case {
    const char* what;
    std::string token;
    // An empty account means that the token must be refused.
    std::string account;
  } cases[] = {
      {"well-formed", good, "root"},
      {"HS384", sign(R"({"alg":"HS384","typ":"JWT"})", claims, kKey, EVP_sha384()), "root"},
      {"HS512", sign(R"({"alg":"HS512"})", claims, kKey, EVP_sha512()), "root"},
      {"no exp", sign(kHeader, R"({"acc":"root"})"), ""},
      // "exp" is a whole number of seconds: a fraction is no valid claim, whether its second
      // is still to come or long past, while a whole number spelt with a fraction or an
      // exponent is that second.
      {"exp as fraction ahead", sign(kHeader, R"({"acc":"root","exp":1700001800.5})"), ""},
      {"exp as fraction now", sign(kHeader, R"({"acc":"root","exp":1700000000.5})"), ""},
      {"exp as fraction past", sign(kHeader, R"({"acc":"root","exp":1699999999.5})"), ""},
      {"exp tiny fraction", sign(kHeader, R"({"acc":"root","exp":1700001800.000001})"), ""},
      {"exp far ahead as a double", sign(kHeader, R"({"acc":"root","exp":1.5e300})"), "root"},
      {"exp whole, written .0", sign(kHeader, R"({"acc":"root","exp":1700001800.0})"), "root"},
      {"exp whole, exponent", sign(kHeader, R"({"acc":"root","exp":1.7000018e9})"), "root"},
      {"exp whole but past", sign(kHeader, R"({"acc":"root","exp":1699999999.0})"), ""},
      {"expired", sign(kHeader, R"({"acc":"root","exp":1699999999})"), ""},
      {"exp as text", sign(kHeader, R"({"acc":"root","exp":"1700001800"})"), ""},
      {"exp null", sign(kHeader, R"({"acc":"root","exp":null})"), ""},
      {"alg none unsigned", b64url(R"({"alg":"none","typ":"JWT"})") + "." + p[1] + ".", ""},
      {"alg none signed", sign(R"({"alg":"none","typ":"JWT"})", claims), ""},
      {"alg RS256", sign(R"({"alg":"RS256","typ":"JWT"})", claims), ""},
      {"alg hs256 lower case", sign(R"({"alg":"hs256","typ":"JWT"})", claims), ""},
      {"alg missing", sign(R"({"typ":"JWT"})", claims), ""},
      {"alg not text", sign(R"({"alg":256})", claims), ""},
      {"HS384 named, HS256 signed", sign(R"({"alg":"HS384"})", claims), ""},
      {"other key", sign(kHeader, claims, "fedcba9876543210"), ""},
      {"altered signature", alteredSig, ""},
      {"unused signature bits set", sloppySig, ""},
      {"signature dropped", p[0] + "." + p[1] + ".", ""},
      {"claims swapped", p[0] + "." + b64url(R"({"acc":"admin","exp":1700001800})") + "." + p[2],
       ""},
      {"two parts", p[0] + "." + p[1], ""},
      {"four parts", good + ".", ""},
      {"empty", "", ""},
      {"dots only", "..", ""},
      {"acc a number", sign(kHeader, R"({"acc":1,"exp":1700001800})"), ""},
      {"acc missing", sign(kHeader, R"({"exp":1700001800})"), ""},
      {"unknown account", sign(kHeader, R"({"acc":"admin","exp":1700001800})"), ""},
      {"guest name", sign(kHeader, R"({"acc":"","exp":1700001800})"), ""},
      {"claims not an object", sign(kHeader, R"(["root"])"), ""},
      {"header not JSON", sign("alg=HS256", claims), ""},
      {"claims not JSON", sign(kHeader, "acc=root"), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(getAccountFromToken(c.token, a, kNow), c.account) << c.what << ": " << c.token;

  // Padding is not part of the token form, even where it would be correct base64.
  std::string in = b64url(kHeader, true) + "." + b64url(claims, true);
  // Signed over the padded text itself, so the signature is right and the padding is the one thing
  // to object to.
  std::string padded = in + "." + b64url(mac(EVP_sha256(), kKey, in), true);
  ASSERT_NE(padded.find('='), std::string::npos);
  EXPECT_EQ(getAccountFromToken(padded, a, kNow), "");
  // A signature of 43 characters plus one = is correctly padded base64, and is refused all the
  // same.
  std::string sigPadded = good + "=";
  EXPECT_EQ(getAccountFromToken(sigPadded, a, kNow), "");
}

TEST(Token, NoKeyNoTokens) {
  setTokenKey(kKey);
  std::string token = createToken("root", 30, kNow);
  Authority a = accountsOf({"root"});
  setTokenKey("");
  EXPECT_EQ(createToken("root", 30, kNow), "");
  EXPECT_EQ(getAccountFromToken(token, a, kNow), "");
  EXPECT_EQ(getAccountFromToken(sign(kHeader, R"({"acc":"root"})", ""), a, kNow), "");
}

// A file that cannot be opened gives an empty string, so the checks on size and content catch it.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Token, KeyFileCreatedOnceAndReused) {
  tavutest::TempDir home;
  // Neither folder exists yet, so loading has to create the parent as well.
  const std::string dir = home.file("nested/.tavu");
  const std::string file = dir + "/token.key";
  // No value means success; a failure comes back as text.
  ASSERT_EQ(loadTokenKey(dir), std::nullopt);

  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = fileBytes(file);
  ASSERT_EQ(key.size(), 16u);

  // The key in use is the file's.
  Authority a = accountsOf({"root"});
  // The file's raw bytes are used as the key here, which shows that they are stored without any
  // encoding.
  EXPECT_EQ(getAccountFromToken(sign(kHeader, R"({"acc":"root","exp":1700001800})", key), a, kNow),
            "root");
  std::string token = createToken("root", 30, kNow);

  // Replaces the key in memory, so the token below can pass only if the second load brings the
  // file's key back.
  setTokenKey(kKey);
  ASSERT_EQ(loadTokenKey(dir), std::nullopt);
  EXPECT_EQ(fileBytes(file), key);
  EXPECT_EQ(getAccountFromToken(token, a, kNow), "root");

  // A fresh home gets a key of its own.
  tavutest::TempDir other;
  ASSERT_EQ(loadTokenKey(other.file(".tavu")), std::nullopt);
  EXPECT_NE(fileBytes(other.file(".tavu/token.key")), key);
  // Loading another key ends the validity of tokens signed with the earlier one.
  EXPECT_EQ(getAccountFromToken(token, a, kNow), "");
}

TEST(Token, UnusableKeyFileRefused) {
  struct Case {
    const char* what;
    // A key file must hold exactly 16 bytes, so 17 is the nearest length that is too long.
    std::string content;
  } cases[] = {{"too long", std::string(17, 'k')}, {"too short", "short"}, {"empty", ""}};
  for (const auto& c : cases) {
    tavutest::TempDir home;
    home.write(".tavu/token.key", c.content);
    auto failure = loadTokenKey(home.file(".tavu"));
    ASSERT_TRUE(failure.has_value()) << c.what;
    EXPECT_NE(failure->find("token.key"), std::string::npos) << *failure;
    // The refused file keeps its content: it is neither repaired nor replaced by a new key.
    EXPECT_EQ(fileBytes(home.file(".tavu/token.key")), c.content) << c.what;
  }

  tavutest::TempDir home;
  home.write("plain-file", "x");
  // A regular file stands where the directory should be, so no key file can be created in it.
  EXPECT_TRUE(loadTokenKey(home.file("plain-file")).has_value());
}

}  // namespace
}  // namespace tavu
