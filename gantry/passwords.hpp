// Passwords and tokens: argon2id hashes (libsodium), random secrets, and
// comparisons that take the same time whatever the bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gantry {

// Makes libsodium ready; false if it cannot be (no random source).
bool init_crypto();

// An argon2id hash in libsodium's string form ("$argon2id$v=19$m=...").
std::optional<std::string> hash_password(std::string_view password);
// Whether `password` matches `hash`; false for a malformed hash. Takes as
// long as the hash's parameters say, which is what makes it slow to guess.
bool verify_password(const std::string& hash, std::string_view password);

// `bytes` random bytes as lowercase hex.
std::string random_hex(std::size_t bytes);

// A keyed digest of a secret (32 bytes, not text), for recognising a token
// already verified without keeping the token itself.
std::string fingerprint(std::string_view secret);

bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace gantry
