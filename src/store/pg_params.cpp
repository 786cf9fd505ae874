/*
 * Rewrites ":name" placeholders into numbered slots and supplies the values in slot order.
 * TranslateNamedParams walks the text, asking SqlSpanAt at each position whether a quoted text or
 * comment starts there, and copies such spans whole. The names it collects go to TSqlParams::Bind,
 * which looks each one up and builds the value list, so the two sides agree only through the order
 * of that list.
 */
#include "store/pg_params.h"

namespace varnel {

namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNamePart(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

// The length of the text from `start` up to and including the closing `quote`; a doubled quote is
// part of the text. Runs to the end when the quote is never closed.
std::size_t QuotedLength(std::string_view text, std::size_t start, char quote) {
  std::size_t i = start + 1;
  while (i < text.size()) {
    if (text[i] == quote) {
      // Both quotes of a doubled pair are skipped together, so 'it''s' is one span of 7 bytes.
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1 - start;
    }
    ++i;
  }
  return text.size() - start;
}

// The length of a dollar-quoted text ($tag$ ... $tag$) from `start`, or 0 when `start` does not
// open one (a positional parameter such as $1).
std::size_t DollarQuotedLength(std::string_view text, std::size_t start) {
  std::size_t i = start + 1;
  // A second dollar passes too, since the tag may be empty ($$...$$).
  if (i < text.size() && text[i] != '$' && !IsNameStart(text[i])) return 0;
  while (i < text.size() && IsNamePart(text[i])) ++i;
  if (i >= text.size() || text[i] != '$') return 0;
  // The tag includes both its dollars: in "$a$x$a$" it is "$a$", found again at 4, which gives a
  // length of 4 + 3 = 7.
  const std::string_view tag = text.substr(start, i + 1 - start);
  const std::size_t close = text.find(tag, i + 1);
  return close == std::string_view::npos ? text.size() - start : close + tag.size() - start;
}

}  // namespace

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// REQUIRES: at < text.size(). For plain text other than a dollar, `length` is left untouched, so
// the caller must set it beforehand.
TSqlSpan SqlSpanAt(std::string_view text, std::size_t at, std::size_t& length) {
  const char c = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  if (c == '\'' || c == '"') {
    length = QuotedLength(text, at, c);
    return TSqlSpan::kQuoted;
  }
  if (c == '$') {
    length = DollarQuotedLength(text, at);
    return length > 0 ? TSqlSpan::kQuoted : TSqlSpan::kPlain;
  }
  if (c == '-' && next == '-') {
    const std::size_t end = text.find('\n', at);
    length = (end == std::string_view::npos ? text.size() : end) - at;
    return TSqlSpan::kComment;
  }
  if (c == '/' && next == '*') {
    const std::size_t end = text.find("*/", at + 2);
    length = (end == std::string_view::npos ? text.size() : end + 2) - at;
    return TSqlSpan::kComment;
  }
  return TSqlSpan::kPlain;
}

// For example, "a = :id OR b = :ID OR c = :x::integer" becomes "a = $1 OR b = $1 OR c =
// $2::integer", with the names "id" and "x".
TPgNamedStatement TranslateNamedParams(std::string_view text) {
  TPgNamedStatement out;
  out.Sql.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t span = 0;  // bytes copied unchanged
    if (SqlSpanAt(text, i, span) != TSqlSpan::kPlain) {
      // copied as it is
    } else if (c == ':' && i + 1 < text.size() && (text[i + 1] == ':' || text[i + 1] == '=')) {
      // Both bytes are taken at once; otherwise the second colon of "::integer" would start a
      // name.
      span = 2;
    } else if (c == ':' && i + 1 < text.size() && IsNameStart(text[i + 1])) {
      std::size_t end = i + 1;
      while (end < text.size() && IsNamePart(text[end])) ++end;
      const std::string_view name = text.substr(i + 1, end - i - 1);
      std::size_t slot = 0;
      while (slot < out.Names.size() && !SameTextNoCase(out.Names[slot], name)) ++slot;
      if (slot == out.Names.size()) out.Names.emplace_back(name);
      out.Sql += '$';
      out.Sql += std::to_string(slot + 1);
      i = end;
      continue;
    }
    // Plain text moves on one byte at a time; a span of 0 would loop for ever.
    if (span == 0) span = 1;
    out.Sql.append(text.substr(i, span));
    i += span;
  }
  return out;
}

TSqlParams::TSqlParams(std::initializer_list<std::pair<std::string, TSqlValue>> values) {
  for (const auto& [name, value] : values) Set(name, value);
}

void TSqlParams::Set(std::string_view name, TSqlValue value) {
  for (auto& entry : values_) {
    if (SameTextNoCase(entry.first, name)) {
      entry.second = std::move(value);
      return;
    }
  }
  // Set keeps names unique without regard to case, so Find can stop at its first match.
  values_.emplace_back(std::string(name), std::move(value));
}

const TSqlValue* TSqlParams::Find(std::string_view name) const {
  for (const auto& entry : values_) {
    if (SameTextNoCase(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

TPgValues TSqlParams::Bind(const std::vector<std::string>& names) const {
  TPgValues values;
  values.reserve(names.size());
  for (const auto& name : names) {
    const TSqlValue* value = Find(name);
    values.push_back(value != nullptr ? *value : SqlNull());
  }
  return values;
}

}  // namespace varnel
