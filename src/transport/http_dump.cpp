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

// Where the text value of a JSON member named `name` starts, when `at` begins that member: the
// identity service's replies carry the session token in "token" and the application key in
// "product". npos otherwise.
std::size_t JsonSecretValue(std::string_view text, std::size_t at, std::string_view name) {
  if (text.compare(at, name.size(), name) != 0) return std::string_view::npos;
  std::size_t pos = at + name.size();
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos >= text.size() || text[pos] != ':') return std::string_view::npos;
  ++pos;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos >= text.size() || text[pos] != '"') return std::string_view::npos;
  return pos + 1;
}

// The end of a JSON string's text that starts at `from`: its closing quote, or the end of the data.
std::size_t JsonStringEnd(std::string_view text, std::size_t from) {
  for (std::size_t pos = from; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos;
    }
  }
  return text.size();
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
    if (value_from == std::string_view::npos && traffic[at] == '"') {
      std::size_t json_value = std::string_view::npos;
      for (std::string_view name :
           {std::string_view("\"token\""), std::string_view("\"product\"")}) {
        json_value = JsonSecretValue(traffic, at, name);
        if (json_value != std::string_view::npos) break;
      }
      if (json_value != std::string_view::npos) {
        masked.append(traffic.substr(at, json_value - at));
        masked += kMask;
        at = JsonStringEnd(traffic, json_value);  // the closing quote is copied as usual
        continue;
      }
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
