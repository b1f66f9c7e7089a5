#pragma once
// Session tokens: compact HS256 JSON Web Tokens with the claims "acc" and "exp".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavu {

class Authority;

// Loads the 16-byte signing key from `dir`/token.key, creating the directory and the file
// (mode 0600, random bytes from the system) when missing. Returns the failure reason.
std::optional<std::string> loadTokenKey(const std::string& dir);
// Sets the key directly (tests).
void setTokenKey(std::string key16);

// Signed token for the account, valid for `minutes` from now; "" when signing fails.
std::string createToken(const std::string& account, int minutes);
std::string createToken(const std::string& account);  // session timeout from settings()
// Same, with the current Unix time given.
std::string createToken(const std::string& account, int minutes, int64_t now);

// The account of a valid token, or "" (see the rules in the implementation).
std::string getAccountFromToken(std::string_view token, const Authority& authority);
std::string getAccountFromToken(std::string_view token);  // the process-wide store
// Same, judged at the given Unix time.
std::string getAccountFromToken(std::string_view token, const Authority& authority, int64_t now);

// Ends a valid token before its expiry (a logout): from now on it is refused like any invalid
// token. The list of ended tokens (revoked_tokens.h) keeps it until its expiry, after which its
// age refuses it anyway; revokedTokens().save() puts the list in the state folder. Tokens
// that are not valid are ignored, so forged ones cannot fill the memory or the file.
void revokeToken(std::string_view token, const Authority& authority, int64_t now);
void revokeToken(std::string_view token);  // the process-wide store, now

}  // namespace tavu
