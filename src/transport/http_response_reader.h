// The pieces of the HTTP/1.1 response reader that work on text alone: the status line, the
// Content-Length value and the chunk-size line. The reading itself is done by THTTPIO's Read*
// methods, which use these. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

struct TStatusLine {
  std::int32_t code = 0;  // 0 when the code is not an integer
  std::string reason;
};

// "HTTP/1.1 200 OK" gives 200 and "OK"; the version word is not looked at.
TStatusLine SplitStatusLine(std::string_view line);

// A signed 32-bit decimal integer (an optional sign, then digits), or false.
bool ParseInt32(std::string_view text, std::int32_t& value);

// What the Content-Length fields of one response say, field by field (a field may hold a
// comma-separated list). Repeating one decimal value is allowed; any other second value, readable
// or not, makes the length conflicting. A single value that is not an integer counts as no length
// at all, so the body is read to the close.
class TContentLength {
 public:
  enum class State { kAbsent, kValue, kUnreadable, kConflicting };

  // Takes the value of one Content-Length field.
  void Add(std::string_view field_value);
  State state() const { return state_; }
  // The length, when state() is kValue; may be negative.
  std::int32_t value() const { return value_; }

 private:
  State state_ = State::kAbsent;
  std::int32_t value_ = -1;
};

// The size of a chunk from its size line: the text up to the first blank, of that the part before
// any ";" (extensions), as hexadecimal. False when that is not a hexadecimal number that fits a
// signed 32-bit value.
bool ParseChunkSize(std::string_view line, std::int32_t& size);

}  // namespace varnel
