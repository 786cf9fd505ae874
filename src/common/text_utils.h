// Small text helpers used by every layer: joining, splitting at a separator, trimming and copying a
// byte buffer into a text.
//
// Texts are byte strings: nothing here folds case or knows a character encoding. Every function is
// pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// The items with `separator` between them (empty items keep their separators), followed by CR LF
// when `add_crlf` is true. No items give the empty text, or CR LF alone.
std::string JoinStrings(const std::vector<std::string>& items, bool add_crlf,
                        std::string_view separator);

// The text before the first `separator`; the whole text when the separator is empty or absent.
std::string CopyBefore(std::string_view text, std::string_view separator);

// The text after the first `separator`; the whole text when the separator is empty or absent.
std::string CopyAfter(std::string_view text, std::string_view separator);

std::string Concat3(std::string_view first, std::string_view second, std::string_view third);

// Replaces `output` with the first `length` bytes of `buffer`, zero bytes included. A length of 0
// or below leaves `output` as it was.
// REQUIRES: `buffer` holds at least `length` bytes.
void BufToStr(std::string& output, const void* buffer, std::int32_t length);

// The text without the bytes of value 0 to 32 (blanks and control characters) at both ends.
std::string Trim(std::string_view text);
// The same, as a view into `text`.
std::string_view TrimView(std::string_view text);

}  // namespace varnel
