#include "common/text_utils.h"

#include <algorithm>

namespace varnel {

namespace {

bool IsContinuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when none starts there
// (a stray continuation, a sequence cut short, an overlong form, a surrogate, past U+10FFFF).
std::size_t SequenceAt(std::string_view text, std::size_t at, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsContinuation(text, at + i)) return 0;
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string CleanForeignText(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view kMarker = "...";
  text = TrimView(text);
  // The cut leaves room for the marker within the bound, so that a cleaned text is never longer
  // than the bound and a second cleaning finds nothing to cut.
  const std::size_t room = max_bytes > kMarker.size() ? max_bytes - kMarker.size() : 0;
  std::string clean;
  std::size_t cut = 0;  // the end of the last whole character within `room`
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    std::size_t length = SequenceAt(text, at, code);
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    const bool keep = length > 0 && !control;
    if (length == 0) length = 1;
    if (clean.size() + (keep ? length : 1) > max_bytes) {
      clean.resize(cut);
      clean += kMarker.substr(0, std::min(kMarker.size(), max_bytes));
      break;
    }
    if (keep) {
      clean.append(text.substr(at, length));
    } else {
      clean += '?';
    }
    if (clean.size() <= room) cut = clean.size();
    at += length;
  }
  return clean;
}

std::string JoinStrings(const std::vector<std::string>& items, bool add_crlf,
                        std::string_view separator) {
  std::string result;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) result += separator;
    result += items[i];
  }
  if (add_crlf) result += "\r\n";
  return result;
}

std::string CopyBefore(std::string_view text, std::string_view separator) {
  if (separator.empty()) return std::string(text);
  const std::size_t pos = text.find(separator);
  if (pos == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, pos));
}

std::string CopyAfter(std::string_view text, std::string_view separator) {
  if (separator.empty()) return std::string(text);
  const std::size_t pos = text.find(separator);
  if (pos == std::string_view::npos) return std::string(text);
  return std::string(text.substr(pos + separator.size()));
}

std::string Concat3(std::string_view first, std::string_view second, std::string_view third) {
  std::string result;
  result.reserve(first.size() + second.size() + third.size());
  result += first;
  result += second;
  result += third;
  return result;
}

void BufToStr(std::string& output, const void* buffer, std::int32_t length) {
  if (length < 1) return;
  output.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string Trim(std::string_view text) {
  return std::string(TrimView(text));
}

std::string_view TrimView(std::string_view text) {
  // Bytes above 127 are letters of some encoding, never blanks, so compare as unsigned.
  auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace varnel
