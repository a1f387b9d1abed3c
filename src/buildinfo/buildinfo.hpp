// The build version and the release signer's public key, both set when the helper is built.
#pragma once

#include <string>

namespace quillmere::buildinfo {

// The version text with one leading "v" removed (only when it is the very first character) and
// surrounding blanks trimmed; "dev" when nothing remains.
std::string Version();
std::string normalizeVersion(std::string_view raw);
// The base64 text of the compiled-in release public key (may be empty).
std::string ReleasePublicKeyText();

}  // namespace quillmere::buildinfo
