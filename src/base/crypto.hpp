// SHA-256, Ed25519 (pure, RFC 8032), random identifiers and the code-identity stand-in, all on
// OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmere {

using Digest = std::array<unsigned char, 32>;

// Incremental SHA-256 (uses the CPU's SHA extensions through OpenSSL).
class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Digest finish();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

Digest sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string digestHex(const Digest& d);
// SHA-256 of a file's bytes, read in 1 MiB pieces.
Result<Digest> sha256File(const std::string& path);
Result<Digest> sha256Fd(int fd);

// The code-directory hash stand-in: the first 20 bytes of SHA-256 of the executable's bytes.
Result<std::string> codeIdentityOfFile(const std::string& path);  // 20 raw bytes
Result<std::string> codeIdentityOfFd(int fd);

// 24 random bytes as 48 lower-case hexadecimal digits.
Result<std::string> randomID();
Result<std::string> randomBytes(size_t n);

// Ed25519 with 32-byte raw keys and 64-byte signatures.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);
struct Ed25519KeyPair {
  std::string publicKey;   // 32 bytes
  std::string privateKey;  // 32-byte seed
};
Result<Ed25519KeyPair> ed25519Generate();
Result<std::string> ed25519PublicFromSeed(std::string_view seed);
Result<std::string> ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace quillmere
