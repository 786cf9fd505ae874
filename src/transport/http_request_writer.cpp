#include "transport/http_request_writer.h"

#include "common/text_utils.h"

namespace varnel {

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

// The caller's header block must be whole lines: a bare CR or LF, an empty line or a line without
// a colon would let the block end the head early or smuggle in a line of its own.
bool CheckHeaderBlock(std::string_view block, std::string& error) {
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t end = block.find(kCrLf, at);
    if (end == std::string_view::npos) {
      error = "header lines must end with CR LF";
      return false;
    }
    const std::string_view line = block.substr(at, end - at);
    if (HasLineBreak(line)) {
      error = "CR or LF inside a header line";
      return false;
    }
    if (line.empty() || line.find(':') == std::string_view::npos || line.front() == ' ' ||
        line.front() == '\t') {
      error = "malformed header line";
      return false;
    }
    at = end + kCrLf.size();
  }
  return true;
}

// Methods whose request carries a body by its meaning. Such a request says "Content-Length: 0"
// even without a body: a front end may refuse a POST without a length with 411, and the identity
// host's keepAlive and logout are POSTs without a body. Other methods need no length then.
bool MethodCarriesABody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

void AddLine(std::string& header, std::string_view a, std::string_view b = {}) {
  header += a;
  header += b;
  header += kCrLf;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned value = static_cast<unsigned char>(data[i]) << 16 |
                           static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
    out += kAlphabet[value >> 6 & 63];
    out += kAlphabet[value & 63];
  }
  if (i < data.size()) {
    unsigned value = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) value |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
    out += i + 1 < data.size() ? kAlphabet[value >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string HostText(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool AppendHeaderLine(std::string& headers, std::string_view name, std::string_view value) {
  if (HasLineBreak(name) || HasLineBreak(value)) return false;
  headers += name;
  headers += ": ";
  headers += value;
  headers += kCrLf;
  return true;
}

bool WriteRequestHeader(const THTTPConnRec& request, bool use_proxy, const THTTPProxyRec& proxy,
                        std::int32_t content_length, std::string& header, std::string& error) {
  header.clear();
  const struct {
    const char* what;
    const std::string& value;
  } single_line_values[] = {
      {"method", request.Method},
      {"target", request.URI},
      {"version", request.Version},
      {"host", request.Host},
      {"port", request.Port},
      {"protocol", request.Protocol},
      {"user agent", request.UserAgent},
      {"content type", request.ContentType},
  };
  for (const auto& item : single_line_values) {
    if (HasLineBreak(item.value)) {
      error = std::string("CR or LF in the request's ") + item.what;
      return false;
    }
  }
  if (!CheckHeaderBlock(request.Headers, error)) return false;
  // Without a host there is nothing to connect to and nothing to name in the Host line; the
  // resolver's answer for an empty name would not say why.
  if (TrimView(request.Host).empty()) {
    error = "no host";
    return false;
  }

  const std::string host = HostText(request.Host);
  std::string target = request.URI;
  if (use_proxy) target = request.Protocol + "://" + host + ":" + request.Port + request.URI;
  if (target == "/*") target = "*";

  header += request.Method;
  header += ' ';
  header += target;
  if (request.Version != "0.9") {
    header += " HTTP/";
    header += request.Version;
  }
  header += kCrLf;

  const bool default_port = (request.Protocol == "http" && request.Port == "80") ||
                            (request.Protocol == "https" && request.Port == "443") ||
                            (request.Protocol != "http" && request.Protocol != "https");
  AddLine(header, "Host: ", default_port ? host : host + ":" + request.Port);
  if (use_proxy && !proxy.User.empty()) {
    AddLine(header, "Proxy-Authorization: Basic ", Base64Encode(proxy.User + ":" + proxy.Password));
  }
  if (!request.User.empty()) {
    AddLine(header, "Authorization: Basic ", Base64Encode(request.User + ":" + request.Password));
  }
  header += request.Headers;
  const std::string_view prefix = use_proxy ? "Proxy-" : "";
  if (request.KeepAlive < 1) {
    AddLine(header, std::string(prefix) + "Connection: close");
  } else {
    AddLine(header, std::string(prefix) + "Connection: keep-alive");
    AddLine(header, "Keep-Alive: ", std::to_string(request.KeepAlive));
  }
  if (!request.UserAgent.empty()) AddLine(header, "User-Agent: ", request.UserAgent);
  if (content_length > 0) {
    AddLine(header, "Content-Length: ", std::to_string(content_length));
    if (!request.ContentType.empty()) AddLine(header, "Content-Type: ", request.ContentType);
  } else if (MethodCarriesABody(request.Method)) {
    AddLine(header, "Content-Length: 0");
  }
  header += kCrLf;
  return true;
}

}  // namespace varnel
