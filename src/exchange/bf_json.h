// A parsed reply of the exchange: the document and the value of interest inside it, owned
// together, so that whoever holds it may read the value on any thread after the exchange that
// read it has moved on.
//
// Held by unique_ptr and never moved, since values point into the document. One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "exchange/json_access.h"

namespace varnel {

class TBFJSON {
 public:
  // Parses the first JSON value of `text`; whatever follows it is not read. Null when `text`
  // holds no value or the value is not valid JSON.
  static std::unique_ptr<TBFJSON> Parse(std::string_view text);
  // The same for a reply body kept in a string: when the string has room for the parser's padding
  // behind its text (a body grown by appending usually has), the text is read in place, not copied.
  static std::unique_ptr<TBFJSON> ParseBody(const std::string& body);

  TBFJSON(const TBFJSON&) = delete;
  TBFJSON& operator=(const TBFJSON&) = delete;

  TJSONValue Value() const { return value_; }
  // Narrows the value to a part of the same document (a reply's "result", an order page's list).
  // REQUIRES: `part` belongs to this document.
  void SetValue(TJSONValue part) { value_ = part; }

 private:
  TBFJSON() = default;
  static std::unique_ptr<TBFJSON> ParseFirstValue(std::string_view text, bool padded);

  simdjson::dom::parser parser_;
  TJSONValue value_;
};

}  // namespace varnel
