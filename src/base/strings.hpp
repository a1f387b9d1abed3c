// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Removes leading and trailing Unicode white space (as Go's strings.TrimSpace).
std::string_view trimSpace(std::string_view s);
// A double-quoted, escaped text as Go's %q prints it (non-printable runes and invalid bytes
// escaped).
std::string goQuote(std::string_view s);
// Lexical path cleaning: collapses slashes, removes "." and resolves ".." lexically.
std::string cleanPath(std::string_view p);
// The text in 40/64 lower-case hexadecimal digits.
std::string hexEncode(std::string_view bytes);
bool hasPrefix(std::string_view s, std::string_view p);
// Single-quotes a value for /bin/sh; a quote inside becomes '"'"'.
std::string quoteShell(std::string_view s);

}  // namespace quillmere
