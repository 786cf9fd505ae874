#include "transport/http_conn_rec.h"

#include <cctype>
#include <string_view>

namespace varnel {

namespace {

// Blanks and control characters (every byte up to 32) are removed from both ends.
std::string Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The text before the first `sep`, or all of it; the text after it, or all of it.
std::string_view Before(std::string_view text, std::string_view sep) {
  const std::size_t at = text.find(sep);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string_view After(std::string_view text, std::string_view sep) {
  const std::size_t at = text.find(sep);
  return at == std::string_view::npos ? text : text.substr(at + sep.size());
}

}  // namespace

void ParseURL(THTTPConnRec& rec, const std::string& url, const std::string& method) {
  rec.URL = url;
  rec.Protocol = "http";
  rec.User.clear();
  rec.Password.clear();
  rec.Port = "80";
  rec.Query.clear();
  rec.Body.clear();
  rec.ContentType.clear();
  rec.KeepAlive = 0;
  rec.Version = "1.1";
  rec.Method = AsciiUpper(Trim(method));
  rec.PartFrom = 0;
  rec.PartCount = 0;
  rec.FromRecord = 0;
  rec.StartDelay = 0;

  std::string_view rest = url;
  if (rest.find("://") != std::string_view::npos) {
    rec.Protocol = AsciiLower(Trim(Before(rest, "://")));
    rest = After(rest, "://");
  }
  if (rec.Protocol == "https") {
    rec.Port = "443";
  } else if (rec.Protocol == "ftp") {
    rec.Port = "21";
  }

  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    const std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (credentials.find(':') != std::string_view::npos) {
      rec.User = std::string(Before(credentials, ":"));
      rec.Password = std::string(After(credentials, ":"));
    } else {
      rec.User = std::string(credentials);
    }
  }

  std::string_view host_part = rest;
  std::string_view path_part;
  if (rest.find('/') != std::string_view::npos) {
    host_part = Before(rest, "/");
    path_part = After(rest, "/");
  }

  if (!host_part.empty() && host_part.front() == '[') {
    rec.Host = std::string(Before(host_part, "]").substr(1));
    const std::size_t close = host_part.find(']');
    if (close != std::string_view::npos) {
      const std::string_view tail = host_part.substr(close + 1);
      if (!tail.empty() && tail.front() == ':') rec.Port = Trim(tail.substr(1));
    }
  } else if (host_part.find(':') != std::string_view::npos) {
    rec.Host = std::string(Before(host_part, ":"));
    rec.Port = Trim(After(host_part, ":"));
  } else {
    rec.Host = std::string(host_part);
  }

  rec.URI = "/" + std::string(path_part);
  if (path_part.find('?') != std::string_view::npos) {
    rec.Path = "/" + std::string(Before(path_part, "?"));
    rec.Query = std::string(After(path_part, "?"));
  } else {
    rec.Path = "/" + std::string(path_part);
  }

  if (rec.Host.empty()) rec.Host = "127.0.0.1";
  rec.Host = AsciiLower(Trim(rec.Host));
}

}  // namespace varnel
