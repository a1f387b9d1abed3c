// keygen, authorize and sign: the signing half of the release tool.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "commands.hpp"
#include "helperupdate/authorization.hpp"
#include "helperupdate/release_signing.hpp"

namespace hu = quillmere::helperupdate;
using quillmere::Error;
using quillmere::Result;
using quillmere::Status;

namespace {

constexpr int64_t defaultValiditySeconds = 30 * 24 * 3600;

struct Options {
  std::map<std::string, std::string> single;
  std::map<std::string, std::vector<std::string>> repeated;
  bool help = false;

  const std::string* get(const std::string& name) const {
    auto it = single.find(name);
    return it == single.end() ? nullptr : &it->second;
  }
  std::vector<std::string> all(const std::string& name) const {
    auto it = repeated.find(name);
    return it == repeated.end() ? std::vector<std::string>{} : it->second;
  }
};

// Parses "--name value" pairs. Names in `repeatable` may be given more than once.
Result<Options> parseOptions(const std::vector<std::string>& args, const std::set<std::string>& known,
                             const std::set<std::string>& repeatable = {}) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) return quillmere::fail(Error::make("unexpected argument " + a));
    std::string name = a.substr(2);
    if (!known.contains(name) && !repeatable.contains(name)) return quillmere::fail(Error::make("unknown option " + a));
    if (i + 1 >= args.size()) return quillmere::fail(Error::make("option " + a + " needs a value"));
    const std::string& value = args[++i];
    if (repeatable.contains(name)) {
      o.repeated[name].push_back(value);
    } else {
      if (o.single.contains(name)) return quillmere::fail(Error::make("option " + a + " given twice"));
      o.single[name] = value;
    }
  }
  return o;
}

template <class T>
Result<T> parseNumber(const std::string& option, const std::string& text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return quillmere::fail(Error::make("option --" + option + " needs a whole number, not " + text));
  }
  return v;
}

// Writes to the file named by --output (replaced atomically), or to standard output.
Status writeOutput(const Options& o, const std::string& data, mode_t mode) {
  if (const auto* path = o.get("output")) return quillmere::atomicWriteFile(*path, data, mode);
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
    return quillmere::fail(Error::make("write standard output failed"));
  }
  return quillmere::ok();
}

int failWith(std::string_view command, const Error& e, int status = 1) {
  std::fprintf(stderr, "qm-release %s: %s\n", std::string(command).c_str(), e.message().c_str());
  return status;
}

constexpr size_t policyFileLimit = 65536;

// The trust policy named by --policy, read as strictly as the helper reads its own; absent when
// the option is not given.
Result<std::optional<hu::Policy>> readPolicyOption(const Options& o) {
  const auto* path = o.get("policy");
  if (!path) return std::optional<hu::Policy>{};
  auto text = TRY(quillmere::readFile(*path, policyFileLimit));
  hu::Policy p;
  if (auto s = hu::strictJSON(text, p); !s) return quillmere::fail(Error::wrap("policy " + *path, s.error()));
  return std::optional<hu::Policy>(std::move(p));
}

const char* keygenHelp =
    "usage: qm-release keygen --private-key FILE [--public-key FILE]\n"
    "Makes an Ed25519 signing key pair. The private key is written to FILE (a new file, mode\n"
    "0600) and never printed. The public key is printed as standard base64 text, the form of the\n"
    "build's release-key setting, and also written to --public-key FILE when given.\n";

const char* authorizeHelp =
    "usage: qm-release authorize --artifact FILE --version TEXT --sequence N [options]\n"
    "Writes the authorization document of a release artifact (sha256 and size computed; for an\n"
    "app-bundle archive also those of helper.app/Contents/MacOS/quillmere).\n"
    "  --layout executable|app-bundle     artifact layout (default executable)\n"
    "  --bundle-identifier ID             bundle identifier (app-bundle layout)\n"
    "  --product P --platform P --architecture A   (defaults quillmere, darwin, arm64)\n"
    "  --minimum-abi N --maximum-abi N    management ABI range (default 1 and 1)\n"
    "  --not-before UNIX                  first second of validity (default now)\n"
    "  --expires-at UNIX | --valid-for S  end of validity (default 30 days after --not-before)\n"
    "  --capability NAME                  repeatable; default: the platform's release set\n"
    "  --client ROLE:USER:IMAGE:CAP[,CAP] repeatable; IMAGE is hex or @PATH of an executable\n"
    "  --policy FILE                      also apply the rules of this installed policy\n"
    "  --output FILE                      write there instead of standard output\n"
    "Nothing is written for a release the helper would refuse; the refusal is the helper's text.\n";

const char* signHelp =
    "usage: qm-release sign --private-key FILE --authorization FILE [--policy FILE] [--output FILE]\n"
    "Signs the exact bytes of an authorization document and writes the envelope JSON. A document\n"
    "the helper would refuse (under --policy, when given) is not signed.\n";

}  // namespace

int runKeygenCommand(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {"private-key", "public-key"});
  if (!o) return failWith("keygen", o.error(), 2);
  if (o->help) {
    std::fputs(keygenHelp, stdout);
    return 0;
  }
  const auto* priv = o->get("private-key");
  if (!priv) return failWith("keygen", Error::make("--private-key FILE is required"), 2);
  auto key = hu::GenerateSigningKey();
  if (!key) return failWith("keygen", key.error());
  if (auto s = hu::WritePrivateKeyFile(*priv, *key); !s) return failWith("keygen", s.error());
  std::string pub = hu::EncodePublicKey(key->publicKey) + "\n";
  if (const auto* pubPath = o->get("public-key")) {
    if (auto s = quillmere::atomicWriteFile(*pubPath, pub, 0644); !s) return failWith("keygen", s.error());
  }
  std::fputs(pub.c_str(), stdout);
  return 0;
}

int runAuthorizeCommand(const std::vector<std::string>& args) {
  auto o = parseOptions(
      args,
      {"artifact", "version", "sequence", "layout", "bundle-identifier", "product", "platform", "architecture",
       "minimum-abi", "maximum-abi", "not-before", "expires-at", "valid-for", "policy", "output"},
      {"capability", "client"});
  if (!o) return failWith("authorize", o.error(), 2);
  if (o->help) {
    std::fputs(authorizeHelp, stdout);
    return 0;
  }
  for (const char* required : {"artifact", "version", "sequence"}) {
    if (!o->get(required)) return failWith("authorize", Error::make(fmt::format("--{} is required", required)), 2);
  }
  if (o->get("expires-at") && o->get("valid-for")) {
    return failWith("authorize", Error::make("give --expires-at or --valid-for, not both"), 2);
  }

  hu::ReleaseOptions r;
  r.version = *o->get("version");
  if (const auto* v = o->get("product")) r.product = *v;
  if (const auto* v = o->get("platform")) r.platform = *v;
  if (const auto* v = o->get("architecture")) r.architecture = *v;
  if (const auto* v = o->get("bundle-identifier")) r.bundleIdentifier = *v;
  if (const auto* v = o->get("layout")) {
    if (*v == "executable" || *v == hu::LayoutExecutable) {
      r.layout = std::string(hu::LayoutExecutable);
    } else if (*v == "app-bundle" || *v == hu::LayoutAppBundle) {
      r.layout = std::string(hu::LayoutAppBundle);
    } else {
      return failWith("authorize", Error::make("--layout must be executable or app-bundle"), 2);
    }
  }
  if (r.layout == hu::LayoutAppBundle && r.bundleIdentifier.empty()) {
    return failWith("authorize", Error::make("--bundle-identifier is required for an app bundle"), 2);
  }

  auto number = [&](const char* name, auto& out) -> bool {
    const auto* text = o->get(name);
    if (!text) return true;
    auto v = parseNumber<std::remove_reference_t<decltype(out)>>(name, *text);
    if (!v) {
      failWith("authorize", v.error(), 2);
      return false;
    }
    out = *v;
    return true;
  };
  r.notBefore =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t validFor = defaultValiditySeconds;
  if (!number("sequence", r.sequence) || !number("minimum-abi", r.minimumABI) || !number("maximum-abi", r.maximumABI) ||
      !number("not-before", r.notBefore) || !number("valid-for", validFor)) {
    return 2;
  }
  r.expiresAt = r.notBefore + validFor;
  if (!number("expires-at", r.expiresAt)) return 2;

  r.capabilities = o->all("capability");
  if (r.capabilities.empty()) r.capabilities = hu::ReleaseCapabilities(r.platform);
  for (const auto& c : o->all("client")) {
    auto role = hu::ParseClientGrant(c);
    if (!role) return failWith("authorize", role.error(), 2);
    r.clients.push_back(std::move(*role));
  }

  auto policy = readPolicyOption(*o);
  if (!policy) return failWith("authorize", policy.error());
  auto a = hu::AuthorizeArtifact(r, *o->get("artifact"), *policy ? &**policy : nullptr);
  if (!a) return failWith("authorize", a.error());
  if (auto s = writeOutput(*o, quillmere::json::encode(*a), 0644); !s) return failWith("authorize", s.error());
  return 0;
}

int runSignCommand(const std::vector<std::string>& args) {
  auto o = parseOptions(args, {"private-key", "authorization", "policy", "output"});
  if (!o) return failWith("sign", o.error(), 2);
  if (o->help) {
    std::fputs(signHelp, stdout);
    return 0;
  }
  const auto* keyPath = o->get("private-key");
  const auto* docPath = o->get("authorization");
  if (!keyPath || !docPath) return failWith("sign", Error::make("--private-key and --authorization are required"), 2);
  auto key = hu::ReadPrivateKeyFile(*keyPath);
  if (!key) return failWith("sign", key.error());
  auto doc = quillmere::readFile(*docPath, hu::maxAuthorizationBytes + 1);
  if (!doc) return failWith("sign", doc.error());
  if (doc->empty() || doc->size() > hu::maxAuthorizationBytes) {
    return failWith(
        "sign", Error::make(fmt::format("authorization document must be 1 to {} bytes", hu::maxAuthorizationBytes)));
  }
  // Sign only what the helper will be able to read.
  hu::Authorization a;
  if (auto s = hu::strictJSON(*doc, a); !s) {
    return failWith("sign", Error::wrap("authorization document " + *docPath, s.error()));
  }
  auto policy = readPolicyOption(*o);
  if (!policy) return failWith("sign", policy.error());
  if (auto s = hu::CheckRelease(a, *policy ? &**policy : nullptr); !s) return failWith("sign", s.error());
  auto env = hu::SignDocument(key->seed, *doc);
  if (!env) return failWith("sign", env.error());
  if (auto s = writeOutput(*o, quillmere::json::encode(*env) + "\n", 0644); !s) return failWith("sign", s.error());
  return 0;
}
