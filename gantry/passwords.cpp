/*
 * Wraps libsodium for password hashes, random secrets and keyed digests. init_crypto has to
 * succeed before the other functions are used, since they rely on the library being set up. The
 * fingerprint key is drawn once, on first use, and then shared by later calls, so digests taken
 * before and after a restart do not match.
 */
#include "gantry/passwords.hpp"

#include <sodium.h>

#include <array>
#include <vector>

namespace gantry {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
  // sodium_bin2hex also writes a closing NUL, so 16 bytes need a buffer of 33, and pop_back leaves
  // 32 characters.
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

// A key of this process for fingerprints, so they mean nothing elsewhere.
const std::array<unsigned char, crypto_generichash_KEYBYTES>& fingerprint_key() {
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

bool init_crypto() { return sodium_init() >= 0; }

std::optional<std::string> hash_password(std::string_view password) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return std::nullopt;
  // The hash is NUL-terminated within the buffer; building from the pointer leaves the padding
  // behind.
  return std::string(out.data());
}

bool verify_password(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  return hex(buf.data(), buf.size());
}

std::string fingerprint(std::string_view secret) {
  std::array<unsigned char, 32> digest{};
  const auto& key = fingerprint_key();
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), key.data(), key.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // sodium_memcmp reads one length from both sides, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace gantry
