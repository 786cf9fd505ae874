/*
 * Splits a URL into the fields of a request record by cutting pieces off the front: scheme,
 * credentials, host with port, then path and query. Fields the URL may leave out are given
 * defaults first, so a reused record carries none of them over from its previous request. The
 * order matters, as each step works on what the one before left.
 */
#include "transport/http_conn_rec.h"

#include <cctype>
#include <string_view>

#include "common/text_utils.h"

namespace varnel {

namespace {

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
  rec.WriteBy = TWriteBy{};

  std::string rest = url;
  if (rest.find("://") != std::string_view::npos) {
    rec.Protocol = AsciiLower(Trim(CopyBefore(rest, "://")));
    rest = CopyAfter(rest, "://");
  }
  // The scheme's default port is set before the host is parsed, so that a port written in the URL
  // replaces it.
  if (rec.Protocol == "https") {
    rec.Port = "443";
  } else if (rec.Protocol == "ftp") {
    rec.Port = "21";
  }

  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  // An "@" counts only before the first slash; in "host/a@b" it belongs to the path.
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    const std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (credentials.find(':') != std::string_view::npos) {
      rec.User = CopyBefore(credentials, ":");
      rec.Password = CopyAfter(credentials, ":");
    } else {
      rec.User = std::string(credentials);
    }
  }

  std::string host_part = rest;
  std::string path_part;
  if (rest.find('/') != std::string_view::npos) {
    host_part = CopyBefore(rest, "/");
    path_part = CopyAfter(rest, "/");
  }

  // Brackets are tested before the colon, because an IPv6 address has colons of its own:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (!host_part.empty() && host_part.front() == '[') {
    rec.Host = std::string(CopyBefore(host_part, "]").substr(1));
    const std::size_t close = host_part.find(']');
    if (close != std::string_view::npos) {
      const std::string tail = host_part.substr(close + 1);
      if (!tail.empty() && tail.front() == ':') rec.Port = Trim(tail.substr(1));
    }
  } else if (host_part.find(':') != std::string_view::npos) {
    rec.Host = CopyBefore(host_part, ":");
    rec.Port = Trim(CopyAfter(host_part, ":"));
  } else {
    rec.Host = host_part;
  }

  // path_part has lost its leading slash, so it is put back: "h/a?b=1" gives URI "/a?b=1", Path
  // "/a" and Query "b=1", and a URL without a path gives "/".
  rec.URI = "/" + path_part;
  if (path_part.find('?') != std::string_view::npos) {
    rec.Path = "/" + CopyBefore(path_part, "?");
    rec.Query = CopyAfter(path_part, "?");
  } else {
    rec.Path = "/" + path_part;
  }

  // Trimmed first: a host part of blanks or control characters is as empty as none at all, and
  // must not come out as an empty host.
  rec.Host = AsciiLower(Trim(rec.Host));
  if (rec.Host.empty()) rec.Host = "127.0.0.1";
}

}  // namespace varnel
