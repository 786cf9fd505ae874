#include "common/text_utils.h"

namespace varnel {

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
