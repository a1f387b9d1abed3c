#include "helperupdate/release_signing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "helperupdate/bundle.hpp"

namespace quillmere::helperupdate {

namespace {

constexpr size_t keyFileLimit = 4096;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error zipError(const std::string& what, zip_error_t* ze) {
  Error e = Error::make(what + ": " + zip_error_strerror(ze));
  zip_error_fini(ze);
  return e;
}

// Reads a libzip entry as a byte source.
class ZipEntryReader : public Reader {
 public:
  explicit ZipEntryReader(zip_file_t* f) : f_(f) {}
  Result<size_t> read(char* buf, size_t n) override {
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return fail(Error::make(std::string("read archive entry: ") + zip_file_strerror(f_)));
    return static_cast<size_t>(got);
  }

 private:
  zip_file_t* f_;
};

}  // namespace

Result<SigningKey> SigningKeyFromSeed(std::string_view seed) {
  return SigningKey{std::string(seed), TRY(ed25519PublicFromSeed(seed))};
}

Result<SigningKey> GenerateSigningKey() {
  auto kp = TRY(ed25519Generate());
  return SigningKey{std::move(kp.privateKey), std::move(kp.publicKey)};
}

std::string EncodePublicKey(std::string_view publicKey) {
  return json::base64Encode(publicKey);
}

Status WritePrivateKeyFile(const std::string& path, const SigningKey& key) {
  WritableFile file(TRY(createExclusive(path, 0600)), fullFlush, path);
  // Never leave a partial key behind.
  ScopeGuard removePartial([&path] { ::unlink(path.c_str()); });
  (void)file.setMode(0600);  // a failure is held and reported by finish()
  (void)file.append(json::base64Encode(key.seed) + "\n");
  TRY_WRAP(file.finish(), "write private key " + path);
  removePartial.cancel();
  return ok();
}

Result<SigningKey> ReadPrivateKeyFile(const std::string& path) {
  auto text = TRY(readFile(path, keyFileLimit));
  auto seed = json::base64Decode(trimSpace(text));
  if (!seed || seed->size() != 32) return fail(Error::make("private key file " + path + " holds no Ed25519 key"));
  return SigningKeyFromSeed(*seed);
}

Result<ArtifactIdentity> IdentifyBytes(std::string_view data) {
  return ArtifactIdentity{sha256Hex(data), static_cast<int64_t>(data.size())};
}

Result<ArtifactIdentity> IdentifyFile(const std::string& path) {
  auto fd = TRY(openFile(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::make("artifact " + path + " is not a regular file"));
  FdReader fr(fd.get());
  auto d = TRY_WRAP(copyAndHash(background(), fr), "read " + path);
  return ArtifactIdentity{d.sha256, static_cast<int64_t>(d.size)};
}

Result<ArtifactIdentity> IdentifyBundleEntry(const std::string& zipPath) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    return fail(zipError("open archive " + zipPath, &ze));
  }
  std::string name(bundleEntryName);
  zip_int64_t idx = zip_name_locate(z.get(), name.c_str(), 0);
  if (idx < 0) return fail(Error::make("archive " + zipPath + " has no " + name));
  auto index = static_cast<zip_uint64_t>(idx);

  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z.get(), index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    mode_t mode = static_cast<mode_t>(attr >> 16);
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode))
      return fail(Error::make(name + " in " + zipPath + " is not a regular file"));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), index, 0, &st) != 0)
    return fail(Error::make("archive " + zipPath + ": cannot read " + name));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(maxArtifactSize)) {
    return fail(Error::make(name + " in " + zipPath + " is larger than 512 MiB"));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), index, 0));
  if (!f) return fail(Error::make(std::string("open ") + name + ": " + zip_strerror(z.get())));
  ZipEntryReader zr(f.get());
  // The CRC-32 is checked when the entry ends.
  auto d = TRY(copyAndHash(background(), zr, nullptr, static_cast<uint64_t>(maxArtifactSize) + 1));
  if (d.size > static_cast<uint64_t>(maxArtifactSize))
    return fail(Error::make(name + " in " + zipPath + " is larger than 512 MiB"));
  return ArtifactIdentity{d.sha256, static_cast<int64_t>(d.size)};
}

Authorization MakeAuthorization(const ReleaseOptions& o, const ArtifactIdentity& artifact,
                                const ArtifactIdentity& entry) {
  Authorization a;
  if (o.layout == LayoutAppBundle) {
    a.EntrySHA256 = entry.sha256;
    a.EntrySize = entry.size;
    a.BundleIdentifier = o.bundleIdentifier;
  }
  a.Schema = 1;
  a.Product = o.product;
  a.Platform = o.platform;
  a.Architecture = o.architecture;
  a.Component = std::string(ComponentPrivilegedHelper);
  a.Version = o.version;
  a.Sequence = o.sequence;
  a.SHA256 = artifact.sha256;
  a.Size = artifact.size;
  a.Layout = o.layout;
  a.MinimumABI = o.minimumABI;
  a.MaximumABI = o.maximumABI;
  a.Capabilities = o.capabilities;
  a.Clients = o.clients;
  a.NotBefore = o.notBefore;
  a.ExpiresAt = o.expiresAt;
  return a;
}

Status CheckRelease(const Authorization& a, const Policy* policy) {
  // Checked at its own first second, the validity rule asks only that the document is ever valid.
  return CheckAuthorization(a, policy, 0, std::chrono::system_clock::time_point(std::chrono::seconds(a.NotBefore)));
}

Result<Authorization> AuthorizeArtifact(const ReleaseOptions& opts, const std::string& artifactPath,
                                        const Policy* policy, const std::string& scratchParent) {
  if (opts.layout != LayoutExecutable && opts.layout != LayoutAppBundle) {
    return fail(Error::make("unknown artifact layout " + goQuote(opts.layout)));
  }
  auto artifact = TRY(IdentifyFile(artifactPath));
  ArtifactIdentity entry;
  if (opts.layout == LayoutAppBundle) entry = TRY(IdentifyBundleEntry(artifactPath));
  Authorization a = MakeAuthorization(opts, artifact, entry);
  TRY(CheckRelease(a, policy));
  if (a.Layout == LayoutAppBundle) {
    std::string parent = scratchParent.empty() ? std::filesystem::temp_directory_path().string() : scratchParent;
    TRY(checkBundleArchive(background(), artifactPath, a, parent));
  }
  return a;
}

Result<ClientRole> ParseClientGrant(std::string_view text) {
  auto bad = [&] { return Error::make("client grant " + goQuote(text) + " is not ROLE:USER:IMAGE:CAP[,CAP...]"); };
  auto first = text.find(':');
  if (first == std::string_view::npos) return fail(bad());
  auto second = text.find(':', first + 1);
  auto last = text.rfind(':');
  if (second == std::string_view::npos || last <= second) return fail(bad());
  ClientRole r;
  r.Role = std::string(text.substr(0, first));
  r.User = std::string(text.substr(first + 1, second - first - 1));
  std::string image(text.substr(second + 1, last - second - 1));
  std::string_view caps = text.substr(last + 1);
  if (r.Role.empty() || r.User.empty() || image.empty() || caps.empty()) return fail(bad());
  if (image[0] == '@') {
    r.ImageID = hexEncode(TRY(codeIdentityOfFile(image.substr(1))));
  } else {
    r.ImageID = image;
  }
  while (!caps.empty()) {
    auto comma = caps.find(',');
    std::string_view c = caps.substr(0, comma);
    if (c.empty()) return fail(bad());
    r.Capabilities.emplace_back(c);
    if (comma == std::string_view::npos) break;
    caps.remove_prefix(comma + 1);
    if (caps.empty()) return fail(bad());
  }
  return r;
}

Result<Envelope> SignDocument(std::string_view seed, std::string_view document) {
  Envelope e;
  e.Signature.data = TRY(ed25519Sign(seed, document));
  e.Authorization.data = std::string(document);
  return e;
}

Result<Envelope> SignAuthorization(std::string_view seed, const Authorization& a) {
  return SignDocument(seed, json::encode(a));
}

}  // namespace quillmere::helperupdate
