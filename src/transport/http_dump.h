// Masking of secrets in the traffic dump of an exchange.
//
// The dump may end up in a log file, so the session token, the application key, the credentials of
// an Authorization header and the password of a login form never appear in it. THTTPDumpMasker
// works on one direction of one exchange's traffic, piece by piece as the socket reads or writes
// it; it belongs to the exchange and is used by whichever thread runs the exchange.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// Masks the values of the X-Authentication, X-Application, Authorization and Proxy-Authorization
// header lines (names in any case, at the start of a line), of a form field "password=" and of the
// identity service's JSON members "token" and "product". Each piece of a value becomes "***", so a
// secret split over two reads is hidden in both; a name split over two reads is still recognised.
class THTTPDumpMasker {
 public:
  // The masked form of the next piece of the traffic.
  std::string Mask(std::string_view piece);
  // The traffic starts anew: a new exchange, or pieces that were never shown to Mask.
  void Restart();

 private:
  enum class Value { kNone, kHeader, kForm, kJson };

  // Masks the value being read from `from`, writing to `out`; returns where it ends (its stop,
  // which is ordinary text, or the end of `text` when it goes on in the next piece).
  std::size_t MaskValue(std::string_view text, std::size_t from, std::string& out);

  // The last bytes seen, so that a name split over two pieces is still found.
  std::string tail_;
  // tail_ begins where the traffic began (so at the start of a line).
  bool tail_at_start_ = true;
  // The kind of the secret value the last piece ended in; kNone when it ended outside one.
  Value value_ = Value::kNone;
  // Header values: their first byte has been seen (a blank there stays visible).
  bool value_begun_ = false;
  // JSON values: the last byte seen was the backslash of an escape.
  bool json_escape_ = false;
};

// `traffic` masked as one whole piece.
std::string MaskSecretsForDump(std::string_view traffic);

}  // namespace varnel
