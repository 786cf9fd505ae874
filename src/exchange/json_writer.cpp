#include "exchange/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace varnel {
namespace {

constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";  // U+FFFD

// The length of the well-formed UTF-8 sequence starting at text[at], a byte of 0x80 or more; 0 when
// it is not well formed, with `broken` set to how many bytes one U+FFFD stands for: the lead and
// the continuation bytes that still fitted it (Unicode's "maximal subpart"), at least 1. Overlong
// forms, encoded surrogates and code points beyond U+10FFFF are not well formed.
std::size_t SequenceLength(std::string_view text, std::size_t at, std::size_t& broken) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // the surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    broken = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    if (c < low || c > high) {
      broken = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escape = 0;
    switch (c) {
      case '\b':
        escape = 'b';
        break;
      case '\t':
        escape = 't';
        break;
      case '\n':
        escape = 'n';
        break;
      case '\f':
        escape = 'f';
        break;
      case '\r':
        escape = 'r';
        break;
      case '"':
        escape = '"';
        break;
      case '/':
        escape = '/';
        break;
      case '\\':
        escape = '\\';
        break;
      default:
        break;
    }
    std::size_t broken = 0;
    if (escape == 0 && c >= 0x20) {
      if (c < 0x80) {
        ++i;
        continue;
      }
      // A text from outside (a name typed in another code page, a field cut short) may not be
      // UTF-8; copied as it is, it would make the whole body unreadable to the exchange.
      const std::size_t length = SequenceLength(text, i, broken);
      if (length != 0) {
        i += length;
        continue;
      }
    }
    // Plain bytes are copied in runs rather than one at a time.
    out.append(text, run_start, i - run_start);
    if (broken != 0) {
      out.append(kReplacementCharacter);
      i += broken;
    } else {
      if (escape != 0) {
        out.push_back('\\');
        out.push_back(escape);
      } else {
        const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(code, sizeof code);
      }
      ++i;
    }
    run_start = i;
  }
  out.append(text, run_start, std::string_view::npos);
  out.push_back('"');
}

template <typename Number>
void AppendNumber(std::string& out, Number value) {
  char buffer[64];
  // Without a format, to_chars gives the shortest text that reads back as the same value.
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

// A double of magnitude 2^63 or more may come out as digits alone, which a reader takes for an
// integer beyond the 64-bit range and refuses (2^64 is 20 digits); the shortest exponent form reads
// back as the same double.
void AppendDouble(std::string& out, double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // "-0" reads back as the integer 0 and loses its sign; with a fraction it stays a double.
  if (value == 0 && std::signbit(value)) {
    out.append("-0.0");
    return;
  }
  if (std::fabs(value) < kTwoTo63) {
    AppendNumber(out, value);
    return;
  }
  char buffer[64];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  out.append(buffer, r.ptr);
}

void AppendValue(std::string& out, const TJSONDoc& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out.append("{}");
        return;
      }
      out.append("{ ");
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.append(", ");
        first = false;
        AppendString(out, key);
        out.append(" : ");
        AppendValue(out, member);
      }
      out.append(" }");
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const TJSONDoc& element : value) {
        if (!first) out.append(", ");
        first = false;
        AppendValue(out, element);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      AppendNumber(out, value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      AppendNumber(out, value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      // JSON has no text for infinities and NaN.
      if (std::isfinite(number)) {
        AppendDouble(out, number);
      } else {
        out.append("null");
      }
      return;
    }
    case nlohmann::json::value_t::binary: {
      // Requests never hold binary values; writing the bytes as numbers keeps the body valid.
      out.push_back('[');
      bool first = true;
      for (const std::uint8_t byte : value.get_binary()) {
        if (!first) out.append(", ");
        first = false;
        AppendNumber(out, static_cast<unsigned>(byte));
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.append("null");
      return;
  }
}

}  // namespace

std::string WriteJSONLine(const TJSONDoc& value) {
  std::string out;
  AppendJSONLine(out, value);
  return out;
}

void AppendJSONLine(std::string& out, const TJSONDoc& value) {
  AppendValue(out, value);
}

std::string WriteJSONIndented(const TJSONDoc& value) {
  // Replacing invalid UTF-8 keeps a diagnostic line from throwing over a stray byte.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace varnel
