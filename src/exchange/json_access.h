// Reading the exchange's replies: members of a parsed JSON object looked up by their exact name
// (the first of duplicates counts), read with a default when absent or of another kind, or read
// strictly, raising EJSONError when absent or unusable.
//
// Values are simdjson DOM elements; they point into the document that parsed them and live as long
// as it does. Pure functions; any thread may call them on a document it owns.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnel {

using TJSONValue = simdjson::dom::element;
// Money and odds: the amount times 10 000.
using TMoney = std::int64_t;

// A strict read that found nothing it could use. Parsing code lets it escape to the operation,
// which counts the part as failed.
class EJSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON number as a signed 32-bit integer: a fraction goes to the nearest integer, ties to even;
// of a number beyond the 32-bit range only its low 32 bits remain.
std::int32_t JSONNumberToInt32(TJSONValue number);
// A JSON number as money: the number as a double times 10 000, rounded to the nearest integer,
// ties to even. Throws EJSONError when the amount does not fit the 64-bit range.
TMoney JSONNumberToMoney(TJSONValue number);

// The first member `name` of `obj`, of any kind; nothing when `obj` is no object or lacks it.
std::optional<TJSONValue> FindMember(TJSONValue obj, std::string_view name);

// With defaults: never raise.
// When `data` is an object: `index` := the member's position (-1 when absent), result index >= 0.
// Any other value: false, and `index` is not written.
bool GetJSONIndex(TJSONValue data, std::string_view name, std::int32_t& index);
std::int32_t GetJSONInt(TJSONValue obj, std::string_view name, std::int32_t fallback);
// The member's number when it is a whole number that fits the 32-bit range; nothing when it is
// absent, of another kind, fractional or beyond the range. For a member that names something (a
// selection), where GetJSONInt's low 32 bits of a larger number would name another one.
std::optional<std::int32_t> FindJSONInt32(TJSONValue obj, std::string_view name);
// The member's text, trimmed, when it is text; else `fallback`, untrimmed.
std::string GetJSONStr(TJSONValue obj, std::string_view name, std::string_view fallback);
TMoney GetJSONCurr(TJSONValue obj, std::string_view name, TMoney fallback);
bool GetJSONBool(TJSONValue obj, std::string_view name, bool fallback);
// The member when it is an object, else `fallback`.
std::optional<TJSONValue> GetJSONObj(TJSONValue obj, std::string_view name,
                                     std::optional<TJSONValue> fallback = std::nullopt);

// Strict: the member must be present and hold a usable value of the needed kind; numbers and text
// convert into each other where the text is a number. Throw EJSONError otherwise, naming the
// member (never its value).
std::string ReadJSONStr(TJSONValue obj, std::string_view name, bool trim = true);
std::int32_t ReadJSONInt(TJSONValue obj, std::string_view name);
std::int64_t ReadJSONInt64(TJSONValue obj, std::string_view name);
double ReadJSONFloat(TJSONValue obj, std::string_view name);
TMoney ReadJSONCurr(TJSONValue obj, std::string_view name);
bool ReadJSONBool(TJSONValue obj, std::string_view name);
TJSONValue ReadJSONObj(TJSONValue obj, std::string_view name);
TJSONValue ReadJSONArray(TJSONValue obj, std::string_view name);

}  // namespace varnel
