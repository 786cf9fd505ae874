// Writing request documents. Requests are built as nlohmann ordered JSON trees, so members keep
// the order in which they were first added, and written here in the exchange client's exact
// one-line form: "{ "key" : value, ... }", "[a, b]", "{}" and "[]" for empty ones.
//
// Strings escape backspace, tab, line feed, form feed, carriage return, the double quote, the slash
// and the backslash with a backslash, and every other byte below 0x20 as \u00XX, and write each
// ill-formed UTF-8 sequence as U+FFFD, so that no text can make the body invalid JSON; all other
// bytes go unchanged. A negative zero is written "-0.0" so that it reads back negative. Pure
// functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace varnel {

using TJSONDoc = nlohmann::ordered_json;

std::string WriteJSONLine(const TJSONDoc& value);
void AppendJSONLine(std::string& out, const TJSONDoc& value);
// With line breaks and an indentation of 2, for diagnostic log lines.
std::string WriteJSONIndented(const TJSONDoc& value);

}  // namespace varnel
