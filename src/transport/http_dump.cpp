#include "transport/http_dump.h"

#include <algorithm>
#include <array>
#include <optional>

namespace varnel {

namespace {

constexpr std::string_view kMask = "***";

// Long enough for the longest name with the blanks JSON may put around its colon.
constexpr std::size_t kTailBytes = 64;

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

// Where the text value of a JSON member named `name` starts, when `at` begins that member: the
// identity service's replies carry the session token in "token" and the application key in
// "product". npos otherwise, also when the data ends before the value's opening quote.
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

}  // namespace

void THTTPDumpMasker::Restart() {
  tail_.clear();
  tail_at_start_ = true;
  value_ = Value::kNone;
  value_begun_ = false;
  json_escape_ = false;
}

std::size_t THTTPDumpMasker::MaskValue(std::string_view text, std::size_t from, std::string& out) {
  std::size_t end = text.size();
  switch (value_) {
    case Value::kNone:
      return from;
    case Value::kHeader:
      if (!value_begun_ && from < text.size()) {
        value_begun_ = true;
        if (text[from] == ' ') out += text[from++];
      }
      end = std::min(text.find_first_of("\r\n", from), text.size());
      break;
    case Value::kForm:
      end = std::min(text.find_first_of("&\r\n", from), text.size());
      break;
    case Value::kJson:
      for (std::size_t pos = from; pos < text.size(); ++pos) {
        if (json_escape_) {
          json_escape_ = false;
        } else if (text[pos] == '\\') {
          json_escape_ = true;
        } else if (text[pos] == '"') {
          end = pos;
          break;
        }
      }
      break;
  }
  if (end > from) out += kMask;
  if (end < text.size()) value_ = Value::kNone;
  return end;
}

std::string THTTPDumpMasker::Mask(std::string_view piece) {
  static constexpr std::array<std::string_view, 4> kSecretHeaders = {
      "x-authentication:", "x-application:", "authorization:", "proxy-authorization:"};
  // The piece is read behind the tail of the pieces before it; only the piece itself is written.
  std::string joined;
  joined.reserve(tail_.size() + piece.size());
  joined.append(tail_);
  joined.append(piece);
  const std::string_view text = joined;
  const bool at_line_start_first = tail_at_start_;
  const auto line_start = [&](std::size_t at) {
    return at == 0 ? at_line_start_first : text[at - 1] == '\n' || text[at - 1] == '\r';
  };

  std::string masked;
  masked.reserve(piece.size());
  std::size_t written = MaskValue(text, tail_.size(), masked);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (value_ != Value::kNone) break;
    std::optional<std::size_t> value_from;
    Value kind = Value::kNone;
    if (line_start(at)) {
      for (std::string_view name : kSecretHeaders) {
        if (StartsWithNoCase(text, at, name)) {
          value_from = at + name.size();
          kind = Value::kHeader;
        }
      }
    }
    if (!value_from && StartsWithNoCase(text, at, "password=") &&
        (line_start(at) || (at > 0 && text[at - 1] == '&'))) {
      value_from = at + 9;
      kind = Value::kForm;
    }
    if (!value_from && text[at] == '"') {
      for (std::string_view name :
           {std::string_view("\"token\""), std::string_view("\"product\"")}) {
        const std::size_t json_value = JsonSecretValue(text, at, name);
        if (json_value != std::string_view::npos) {
          value_from = json_value;
          kind = Value::kJson;
          break;
        }
      }
    }
    // A name whose value began in an earlier piece was dealt with there.
    if (!value_from || *value_from < written) continue;
    masked.append(text.substr(written, *value_from - written));
    value_ = kind;
    value_begun_ = false;
    json_escape_ = false;
    written = MaskValue(text, *value_from, masked);
    at = written - 1;  // the stop after the value is looked at as ordinary text
  }
  if (written < text.size()) masked.append(text.substr(written));

  tail_at_start_ = tail_at_start_ && text.size() <= kTailBytes;
  tail_.assign(text.substr(text.size() - std::min(text.size(), kTailBytes)));
  return masked;
}

std::string MaskSecretsForDump(std::string_view traffic) {
  THTTPDumpMasker masker;
  return masker.Mask(traffic);
}

}  // namespace varnel
