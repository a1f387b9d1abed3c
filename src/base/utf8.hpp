// UTF-8 decoding and encoding shared by the JSON codec, the text helpers and the renderers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::utf8 {

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when the byte at s[i]
// does not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t decodeRune(std::string_view s, size_t i, char32_t& cp);
void appendRune(std::string& out, char32_t cp);
// Letters, marks, numbers, punctuation, symbols and the ASCII space (Unicode's printable set).
bool isPrintable(char32_t cp);

}  // namespace quillmere::utf8
