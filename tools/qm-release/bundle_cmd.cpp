// bundle: makes a helper.app release archive from a helper executable.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "commands.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/bundle_builder.hpp"

namespace hu = quillmere::helperupdate;

namespace {

constexpr const char* bundleUsage =
    "usage: qm-release bundle --executable FILE --bundle-identifier ID --version TEXT --output FILE\n"
    "                         [--compression deflate|store]\n"
    "Writes a ZIP whose every entry lies under helper.app/: Contents/Info.plist (CFBundleExecutable\n"
    "quillmere, the identifier and the version as CFBundleShortVersionString), the executable as\n"
    "Contents/MacOS/quillmere (mode 0755) and the signature manifest\n"
    "Contents/_CodeSignature/qm-manifest. Prints the archive's sha256 and size and those of the\n"
    "executable, the values an authorization of the bundle carries.\n";

int usageError(const std::string& text) {
  std::fprintf(stderr, "qm-release bundle: %s\n%s", text.c_str(), bundleUsage);
  return 2;
}

}  // namespace

int runBundleCommand(const std::vector<std::string>& args) {
  const std::vector<std::string> known{"executable", "bundle-identifier", "version", "output", "compression"};
  std::map<std::string, std::string> opt;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(bundleUsage, stdout);
      return 0;
    }
    if (args[i].rfind("--", 0) != 0) return usageError("unexpected argument " + args[i]);
    std::string name = args[i].substr(2);
    if (std::find(known.begin(), known.end(), name) == known.end()) return usageError("unknown option " + args[i]);
    if (i + 1 >= args.size()) return usageError("option " + args[i] + " needs a value");
    if (!opt.emplace(name, args[++i]).second) return usageError("option --" + name + " given twice");
  }
  for (const char* required : {"executable", "bundle-identifier", "version", "output"}) {
    if (!opt.contains(required)) return usageError(std::string("--") + required + " is required");
  }
  const std::string compression = opt.contains("compression") ? opt["compression"] : "deflate";
  if (compression != "deflate" && compression != "store") return usageError("--compression must be deflate or store");
  if (!hu::bundleIdentifierValid(opt["bundle-identifier"])) {
    return usageError("--bundle-identifier must be 1 to 200 ASCII letters, digits, '.' or '-'");
  }
  if (opt["version"].empty() || opt["version"].size() > 100) return usageError("--version must be 1 to 100 bytes");

  const std::string& exe = opt["executable"];
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "qm-release bundle: %s is not a regular file\n", exe.c_str());
    return 1;
  }
  if (st.st_size < 1 || st.st_size > hu::maxArtifactSize) {
    std::fprintf(stderr, "qm-release bundle: %s must hold 1 to %lld bytes\n", exe.c_str(),
                 static_cast<long long>(hu::maxArtifactSize));
    return 1;
  }
  hu::HelperBundleSpec spec{.executablePath = exe,
                            .bundleIdentifier = opt["bundle-identifier"],
                            .shortVersion = opt["version"],
                            .compress = compression == "deflate"};
  const std::string& out = opt["output"];
  if (auto s = hu::writeHelperBundle(spec, out); !s) {
    std::fprintf(stderr, "qm-release bundle: %s\n", s.error().message().c_str());
    return 1;
  }
  auto archive = quillmere::sha256File(out);
  auto entry = quillmere::sha256File(exe);
  struct stat ast {};
  if (!archive || !entry || ::stat(out.c_str(), &ast) != 0) {
    std::fprintf(stderr, "qm-release bundle: cannot read back %s\n", out.c_str());
    return 1;
  }
  if (ast.st_size > hu::maxArtifactSize) {
    std::fprintf(stderr, "qm-release bundle: %s is larger than a release may be\n", out.c_str());
    return 1;
  }
  std::printf("sha256 %s\nsize %lld\nentry_sha256 %s\nentry_size %lld\n", quillmere::digestHex(*archive).c_str(),
              static_cast<long long>(ast.st_size), quillmere::digestHex(*entry).c_str(),
              static_cast<long long>(st.st_size));
  return 0;
}
