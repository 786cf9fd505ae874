#include "exchange/json_access.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "common/text_utils.h"

namespace varnel {
namespace {

using simdjson::dom::element_type;

// A JSON number as simdjson holds it. Big unsigned integers stay exact until they are converted.
struct TNumber {
  element_type kind;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double dbl = 0.0;
};

constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPow63 = 9223372036854775808.0;

// Nearest integer, ties to even, computed without relying on the floating-point rounding mode.
// `x - floor(x)` is exact for every double, so the halfway test is exact as well.
double RoundHalfEven(double x) {
  const double lower = std::floor(x);
  const double diff = x - lower;
  if (diff > 0.5) return lower + 1.0;
  if (diff < 0.5) return lower;
  return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

std::int32_t LowBits32(std::uint64_t bits) {
  // Modular conversions: well defined for unsigned, and for signed since C++20.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

std::int32_t NumberToInt32(const TNumber& n) {
  switch (n.kind) {
    case element_type::INT64:
      return LowBits32(static_cast<std::uint64_t>(n.i64));
    case element_type::UINT64:
      return LowBits32(n.u64);
    default: {
      const double rounded = RoundHalfEven(n.dbl);
      if (!std::isfinite(rounded)) return 0;
      // fmod is exact, so even doubles far beyond 64 bits keep their true low 32 bits.
      double low = std::fmod(rounded, kTwoPow32);
      if (low < 0.0) low += kTwoPow32;
      return LowBits32(static_cast<std::uint64_t>(low));
    }
  }
}

double NumberToDouble(const TNumber& n) {
  switch (n.kind) {
    case element_type::INT64:
      return static_cast<double>(n.i64);
    case element_type::UINT64:
      return static_cast<double>(n.u64);
    default:
      return n.dbl;
  }
}

// Empty when the amount cannot be held.
std::optional<TMoney> NumberToMoney(const TNumber& n) {
  const double scaled = RoundHalfEven(NumberToDouble(n) * 10000.0);
  // The negated test also rejects NaN.
  if (!(scaled >= -kTwoPow63 && scaled < kTwoPow63)) return std::nullopt;
  return static_cast<TMoney>(scaled);
}

std::optional<std::int64_t> NumberToInt64(const TNumber& n) {
  switch (n.kind) {
    case element_type::INT64:
      return n.i64;
    case element_type::UINT64:
      if (n.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(n.u64);
    default: {
      const double rounded = RoundHalfEven(n.dbl);
      if (!(rounded >= -kTwoPow63 && rounded < kTwoPow63)) return std::nullopt;
      return static_cast<std::int64_t>(rounded);
    }
  }
}

std::optional<TNumber> ElementNumber(TJSONValue value) {
  TNumber n{value.type()};
  switch (n.kind) {
    case element_type::INT64:
      n.i64 = value.get_int64().value_unsafe();
      return n;
    case element_type::UINT64:
      n.u64 = value.get_uint64().value_unsafe();
      return n;
    case element_type::DOUBLE:
      n.dbl = value.get_double().value_unsafe();
      return n;
    default:
      return std::nullopt;
  }
}

// The whole text as a number, or empty. Integers stay exact as long as 64 bits hold them.
std::optional<TNumber> TextNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::int64_t i64 = 0;
  auto r = std::from_chars(first, last, i64);
  if (r.ec == std::errc() && r.ptr == last) return TNumber{element_type::INT64, i64};
  std::uint64_t u64 = 0;
  r = std::from_chars(first, last, u64);
  if (r.ec == std::errc() && r.ptr == last) return TNumber{element_type::UINT64, 0, u64};
  double dbl = 0.0;
  r = std::from_chars(first, last, dbl);
  // "inf" and "nan" are no JSON numbers; neither is a value that overflows.
  if (r.ec == std::errc() && r.ptr == last && std::isfinite(dbl)) {
    return TNumber{element_type::DOUBLE, 0, 0, dbl};
  }
  return std::nullopt;
}

std::string NumberText(const TNumber& n) {
  char buffer[64];
  std::to_chars_result r{};
  switch (n.kind) {
    case element_type::INT64:
      r = std::to_chars(buffer, buffer + sizeof buffer, n.i64);
      break;
    case element_type::UINT64:
      r = std::to_chars(buffer, buffer + sizeof buffer, n.u64);
      break;
    default:
      // The shortest text that reads back as the same double; integral values get no ".0".
      r = std::to_chars(buffer, buffer + sizeof buffer, n.dbl);
      break;
  }
  return std::string(buffer, r.ptr);
}

[[noreturn]] void Fail(std::string_view name, std::string_view problem) {
  std::string message = "JSON member \"";
  message.append(name);
  message.append("\" ");
  message.append(problem);
  throw EJSONError(message);
}

// The member, which must exist and not be null; never its value in a message, which may be private.
TJSONValue RequireMember(TJSONValue obj, std::string_view name) {
  if (obj.type() != element_type::OBJECT) Fail(name, "is read from a value that is no object");
  const std::optional<TJSONValue> member = FindMember(obj, name);
  if (!member) Fail(name, "is missing");
  if (member->type() == element_type::NULL_VALUE) Fail(name, "is null");
  return *member;
}

// A number, or text that is wholly a number; booleans, objects and arrays are not.
TNumber RequireNumber(TJSONValue obj, std::string_view name) {
  const TJSONValue member = RequireMember(obj, name);
  if (std::optional<TNumber> n = ElementNumber(member)) return *n;
  if (member.type() == element_type::STRING) {
    if (std::optional<TNumber> n = TextNumber(member.get_string().value_unsafe())) return *n;
    Fail(name, "holds text that is no number");
  }
  Fail(name, "holds no number");
}

}  // namespace

std::optional<TJSONValue> FindMember(TJSONValue obj, std::string_view name) {
  simdjson::dom::object object;
  if (obj.get(object) != simdjson::SUCCESS) return std::nullopt;
  // at_key answers the first member of that name, which is the one that counts.
  TJSONValue member;
  if (object.at_key(name).get(member) != simdjson::SUCCESS) return std::nullopt;
  return member;
}

std::int32_t JSONNumberToInt32(TJSONValue number) {
  const std::optional<TNumber> n = ElementNumber(number);
  if (!n) throw EJSONError("JSON value is no number");
  return NumberToInt32(*n);
}

TMoney JSONNumberToMoney(TJSONValue number) {
  const std::optional<TNumber> n = ElementNumber(number);
  if (!n) throw EJSONError("JSON value is no number");
  const std::optional<TMoney> money = NumberToMoney(*n);
  if (!money) throw EJSONError("JSON number is beyond the range of money");
  return *money;
}

bool GetJSONIndex(TJSONValue data, std::string_view name, std::int32_t& index) {
  simdjson::dom::object object;
  if (data.get(object) != simdjson::SUCCESS) return false;
  std::int32_t position = 0;
  index = -1;
  for (const simdjson::dom::key_value_pair field : object) {
    if (field.key == name) {
      index = position;
      break;
    }
    ++position;
  }
  return index >= 0;
}

std::int32_t GetJSONInt(TJSONValue obj, std::string_view name, std::int32_t fallback) {
  const std::optional<TJSONValue> member = FindMember(obj, name);
  if (!member) return fallback;
  const std::optional<TNumber> n = ElementNumber(*member);
  return n ? NumberToInt32(*n) : fallback;
}

std::optional<std::int32_t> FindJSONInt32(TJSONValue obj, std::string_view name) {
  const std::optional<TJSONValue> member = FindMember(obj, name);
  if (!member) return std::nullopt;
  const std::optional<TNumber> n = ElementNumber(*member);
  if (!n) return std::nullopt;
  // A fraction is no id; NumberToInt64 would round it. The negated test also rejects NaN.
  const bool integral = n->kind == element_type::INT64 || n->kind == element_type::UINT64;
  if (!integral && !(std::floor(n->dbl) == n->dbl)) return std::nullopt;
  const std::optional<std::int64_t> whole = NumberToInt64(*n);
  if (!whole || *whole < std::numeric_limits<std::int32_t>::min() ||
      *whole > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*whole);
}

std::string GetJSONStr(TJSONValue obj, std::string_view name, std::string_view fallback) {
  const std::optional<TJSONValue> member = FindMember(obj, name);
  std::string_view text;
  if (!member || member->get(text) != simdjson::SUCCESS) return std::string(fallback);
  return Trim(text);
}

TMoney GetJSONCurr(TJSONValue obj, std::string_view name, TMoney fallback) {
  const std::optional<TJSONValue> member = FindMember(obj, name);
  if (!member) return fallback;
  const std::optional<TNumber> n = ElementNumber(*member);
  if (!n) return fallback;
  // An amount that money cannot hold counts as unusable, like a member of another kind.
  return NumberToMoney(*n).value_or(fallback);
}

bool GetJSONBool(TJSONValue obj, std::string_view name, bool fallback) {
  const std::optional<TJSONValue> member = FindMember(obj, name);
  bool value = false;
  if (!member || member->get(value) != simdjson::SUCCESS) return fallback;
  return value;
}

std::optional<TJSONValue> GetJSONObj(TJSONValue obj, std::string_view name,
                                     std::optional<TJSONValue> fallback) {
  const std::optional<TJSONValue> member = FindMember(obj, name);
  if (!member || member->type() != element_type::OBJECT) return fallback;
  return member;
}

std::string ReadJSONStr(TJSONValue obj, std::string_view name, bool trim) {
  const TJSONValue member = RequireMember(obj, name);
  if (member.type() == element_type::STRING) {
    const std::string_view text = member.get_string().value_unsafe();
    return trim ? Trim(text) : std::string(text);
  }
  if (std::optional<TNumber> n = ElementNumber(member)) return NumberText(*n);
  Fail(name, "holds no text");
}

std::int32_t ReadJSONInt(TJSONValue obj, std::string_view name) {
  return NumberToInt32(RequireNumber(obj, name));
}

std::int64_t ReadJSONInt64(TJSONValue obj, std::string_view name) {
  const std::optional<std::int64_t> value = NumberToInt64(RequireNumber(obj, name));
  if (!value) Fail(name, "is beyond the 64-bit range");
  return *value;
}

double ReadJSONFloat(TJSONValue obj, std::string_view name) {
  return NumberToDouble(RequireNumber(obj, name));
}

TMoney ReadJSONCurr(TJSONValue obj, std::string_view name) {
  const std::optional<TMoney> money = NumberToMoney(RequireNumber(obj, name));
  if (!money) Fail(name, "is beyond the range of money");
  return *money;
}

bool ReadJSONBool(TJSONValue obj, std::string_view name) {
  bool value = false;
  if (RequireMember(obj, name).get(value) != simdjson::SUCCESS) Fail(name, "holds no boolean");
  return value;
}

TJSONValue ReadJSONObj(TJSONValue obj, std::string_view name) {
  const TJSONValue member = RequireMember(obj, name);
  if (member.type() != element_type::OBJECT) Fail(name, "holds no object");
  return member;
}

TJSONValue ReadJSONArray(TJSONValue obj, std::string_view name) {
  const TJSONValue member = RequireMember(obj, name);
  if (member.type() != element_type::ARRAY) Fail(name, "holds no array");
  return member;
}

}  // namespace varnel
