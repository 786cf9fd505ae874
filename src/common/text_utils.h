// Small text helpers used by every layer: joining, splitting at a separator, trimming, copying a
// byte buffer into a text, and cleaning the other side's text for an error line.
//
// Texts are byte strings: nothing here folds case, and only the cleaning knows an encoding (UTF-8).
// Every function is pure and may be called from any thread.
#pragma once

#include <cstddef>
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

// The other side's text (a status line's reason, a reply's message or error code) as an error line
// may carry it: without blanks at its ends, with each control byte (C0, DEL and the C1 controls)
// and each byte that is no part of a valid UTF-8 sequence written as '?'. A text longer than
// `max_bytes` is cut on a character's boundary and ends in "..." to say so, the whole within
// `max_bytes` (a bound below 3 leaves that many dots). A cleaned text cleans to itself.
std::string CleanForeignText(std::string_view text, std::size_t max_bytes = 120);

}  // namespace varnel
