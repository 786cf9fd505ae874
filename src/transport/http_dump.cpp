#include "transport/http_dump.h"

#include <array>

namespace varnel {

namespace {

constexpr std::string_view kMask = "***";

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool IsLineStart(std::string_view text, std::size_t at) {
  return at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
}

}  // namespace

std::string MaskSecretsForDump(std::string_view traffic) {
  static constexpr std::array<std::string_view, 2> kSecretHeaders = {"x-authentication:",
                                                                     "x-application:"};
  std::string masked;
  masked.reserve(traffic.size());
  std::size_t at = 0;
  while (at < traffic.size()) {
    std::size_t value_from = std::string_view::npos;
    std::string_view stops;
    if (IsLineStart(traffic, at)) {
      for (std::string_view name : kSecretHeaders) {
        if (StartsWithNoCase(traffic, at, name)) {
          value_from = at + name.size();
          stops = "\r\n";
        }
      }
    }
    if (value_from == std::string_view::npos && StartsWithNoCase(traffic, at, "password=") &&
        (at == 0 || traffic[at - 1] == '&' || IsLineStart(traffic, at))) {
      value_from = at + 9;
      stops = "&\r\n";
    }
    if (value_from == std::string_view::npos) {
      masked += traffic[at++];
      continue;
    }
    masked.append(traffic.substr(at, value_from - at));
    std::size_t value_end = traffic.find_first_of(stops, value_from);
    if (value_end == std::string_view::npos) value_end = traffic.size();
    if (!stops.starts_with('&') && value_from < value_end && traffic[value_from] == ' ') {
      masked += ' ';
    }
    masked += kMask;
    at = value_end;
  }
  return masked;
}

}  // namespace varnel
