// The request record every HTTP exchange is given, and the parsing of a URL into it.
//
// A plain value: the pool and the exchanges copy it whole, so a caller may reuse or drop its own
// record as soon as it has handed it over. Any thread may use its own records.
#pragma once

#include <cstdint>
#include <string>

#include "transport/write_by.h"

namespace varnel {

struct THTTPConnRec {
  std::string URL;
  std::string Method;    // trimmed and upper-cased
  std::string Version;   // of the request line: "1.1"
  std::string Protocol;  // lower case; "https" means TLS
  std::string Host;      // lower case; an IPv6 address without its brackets
  std::string Port;      // as text, digits or not
  std::string URI;       // request target: "/" followed by path and query
  std::string User;      // credentials from the URL, sent as basic authorisation
  std::string Password;
  std::string Path;   // "/" followed by the path without the query
  std::string Query;  // the text after "?"
  std::string ContentType;
  std::string UserAgent;
  std::string Headers;  // further header lines, each ending in CR LF
  std::string Body;
  std::int32_t KeepAlive = 0;  // seconds advertised; 0 or below asks to close the connection
  std::int32_t PartFrom = 0;
  std::int32_t PartCount = 0;
  std::int32_t FromRecord = 0;  // paging position; a continuation page skips the start delay
  std::int32_t StartDelay = 0;  // below 0: synchronous; else ms slept on the worker first
  // Past this window the request is not written at all (THTTPIO::PastWriteBy); unset by default.
  TWriteBy WriteBy;
};

// Proxy settings of an exchange; a proxy is used only when Host is not empty.
struct THTTPProxyRec {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
};

// Fills the address fields of `rec` from `url` and resets the body, content type, keep-alive and
// run options. UserAgent and Headers are left as they are. A URL whose host part is empty or blank
// gives the host 127.0.0.1, so Host is never empty here; a record whose Host is empty all the same
// (made by hand) is refused by the request writer before anything is sent.
void ParseURL(THTTPConnRec& rec, const std::string& url, const std::string& method);

}  // namespace varnel
