#include "base/crypto.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace quillmere {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(const void* data, size_t n) {
  EVP_DigestUpdate(ctx_.get(), data, n);
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
  return d;
}

Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string digestHex(const Digest& d) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string sha256Hex(std::string_view data) {
  return digestHex(sha256(data));
}

Result<Digest> sha256Fd(int fd) {
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", errno));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
  }
  return h.finish();
}

Result<Digest> sha256File(const std::string& path) {
  auto fd = TRY(openFile(path, O_RDONLY));
  return sha256Fd(fd.get());
}

Result<std::string> codeIdentityOfFd(int fd) {
  auto d = TRY(sha256Fd(fd));
  return std::string(reinterpret_cast<const char*>(d.data()), 20);
}

Result<std::string> codeIdentityOfFile(const std::string& path) {
  auto fd = TRY(openFile(path, O_RDONLY));
  return codeIdentityOfFd(fd.get());
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail(Error::make("random source failed"));
  }
  return out;
}

Result<std::string> randomID() {
  return hexEncode(TRY(randomBytes(24)));
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return good;
}

Result<std::string> ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != 32) return fail(Error::make("ed25519 private key must be 32 bytes"));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!key) return fail(Error::make("ed25519 key load failed"));
  ScopeGuard freeKey([key] { EVP_PKEY_free(key); });
  std::string pub(32, '\0');
  size_t len = pub.size();
  int rc = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len);
  if (rc != 1) return fail(Error::make("ed25519 public key export failed"));
  return pub;
}

Result<Ed25519KeyPair> ed25519Generate() {
  auto seed = TRY(randomBytes(32));
  auto pub = TRY(ed25519PublicFromSeed(seed));
  return Ed25519KeyPair{std::move(pub), std::move(seed)};
}

Result<std::string> ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != 32) return fail(Error::make("ed25519 private key must be 32 bytes"));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!key) return fail(Error::make("ed25519 key load failed"));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  bool good = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!good) return fail(Error::make("ed25519 signing failed"));
  return sig;
}

}  // namespace quillmere
