#include "exchange/bf_json.h"

#include <cstddef>

namespace varnel {
namespace {

bool IsJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that end a bare scalar (number, true, false, null).
bool EndsScalar(char c) {
  return IsJSONSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// The length of the text up to the end of its first value, found by tracking strings, escapes
// and nesting without validating anything else; 0 when the first value never ends.
std::size_t FirstValueEnd(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && IsJSONSpace(text[pos])) ++pos;
  if (pos == text.size()) return 0;
  if (text[pos] != '{' && text[pos] != '[' && text[pos] != '"') {
    while (pos < text.size() && !EndsScalar(text[pos])) ++pos;
    return pos;
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\') {
        ++pos;  // The escaped byte cannot end the string.
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return pos + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A mismatched closer makes the prefix invalid; the parser reports it.
      if (--depth == 0) return pos + 1;
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<TBFJSON> TBFJSON::Parse(std::string_view text) {
  return ParseFirstValue(text, false);
}

std::unique_ptr<TBFJSON> TBFJSON::ParseBody(const std::string& body) {
  return ParseFirstValue(body, body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING);
}

std::unique_ptr<TBFJSON> TBFJSON::ParseFirstValue(std::string_view text, bool padded) {
  if (text.empty()) return nullptr;
  std::unique_ptr<TBFJSON> json(new TBFJSON());
  // simdjson reads a little past the text: unpadded text is copied into a padded buffer first.
  // The document keeps its own copy of every string, so nothing points back into `text`.
  if (json->parser_.parse(text.data(), text.size(), !padded).get(json->value_) ==
      simdjson::SUCCESS) {
    return json;
  }
  // Most replies hold exactly one value; only a failed whole parse pays for the scan, and only
  // when something follows the first value is there a shorter text worth parsing.
  const std::size_t end = FirstValueEnd(text);
  if (end == 0 || end == text.size()) return nullptr;
  bool only_space_follows = true;
  for (std::size_t i = end; i < text.size() && only_space_follows; ++i) {
    only_space_follows = IsJSONSpace(text[i]);
  }
  if (only_space_follows) return nullptr;
  if (json->parser_.parse(text.data(), end, true).get(json->value_) != simdjson::SUCCESS) {
    return nullptr;
  }
  return json;
}

}  // namespace varnel
