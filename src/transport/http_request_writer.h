// The HTTP/1.1 request writer: the request line and header lines of one request.
//
// Pure functions over a request record; any thread. The writer refuses CR or LF wherever a value
// would let text from outside (a session token, a key, a host) start a header line of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/http_conn_rec.h"

namespace varnel {

// Writes the request head for `request` (ending in the empty line) into `header`. With `use_proxy`
// the target is in absolute form and the connection lines are those for a proxy. Returns false and
// leaves the reason in `error` when a value holds CR or LF, `request.Headers` is not a block of
// complete "Name: value" lines each ending CR LF, or the request has no host. A request without a
// body sends no Content-Type; it sends "Content-Length: 0" when its method is POST, PUT or PATCH.
bool WriteRequestHeader(const THTTPConnRec& request, bool use_proxy, const THTTPProxyRec& proxy,
                        std::int32_t content_length, std::string& header, std::string& error);

// Appends "name: value" CR LF to `headers`; refuses (returns false, appends nothing) a name or
// value with CR or LF in it. The way for callers to add a header built from outside text.
bool AppendHeaderLine(std::string& headers, std::string_view name, std::string_view value);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);

// The host as it goes into a Host line or an absolute target: an IPv6 address in brackets.
std::string HostText(const std::string& host);

}  // namespace varnel
