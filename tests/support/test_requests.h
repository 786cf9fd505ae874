// Requests as the transport tests send them to their loopback servers: parsed from a URL and kept
// alive, so that a second request can show whether the connection was reused.
#pragma once

#include <cstdint>
#include <string>

#include "transport/http_conn_rec.h"

namespace varnel::testing {

inline THTTPConnRec KeptAliveRequest(const std::string& url, const std::string& method = "GET",
                                     std::int32_t start_delay = 0) {
  THTTPConnRec request;
  ParseURL(request, url, method);
  request.KeepAlive = 60;
  request.StartDelay = start_delay;
  return request;
}

}  // namespace varnel::testing
