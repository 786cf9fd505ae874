// Sequential HTTPS requests on loopback, timed by the wall clock: varnel's exchange pool against a
// minimal OpenSSL loop that sends the very same request bytes, first over one kept-alive TLS
// connection, then with a new connection (and so a new TLS handshake) for every request.
//
// The server runs as a process of its own (this program re-executed with --serve), so that its
// work neither shares the client's CPU accounting nor competes with it for the same locks and
// allocator. Each loop is warmed up first (the first handshake and first allocations stay out of
// the figures) and then timed in rounds that alternate between the two clients, so that drift of
// the machine hits both alike; the median round is reported.
//
//   http_keepalive_bench [--round-seconds S] [--rounds N] [--warmup-seconds S] [--keepalive-only]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/main_thread.h"
#include "support/child_process.h"
#include "support/test_ca.h"
#include "support/test_requests.h"
#include "transport/http_io.h"
#include "transport/io_manager.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;

// A short reply of the size of a small API answer, the same for every request.
const std::string kBody =
    R"({"jsonrpc":"2.0","result":[{"event":{"id":"1","name":"Bench v Mark"},"marketCount":4}],)"
    R"("id":1})";
const std::string kRequestBody =
    R"({"jsonrpc":"2.0","method":"SportsAPING/v1.0/listEvents","params":{},"id":1})";
const std::string kPath = "/exchange/betting/json-rpc/v1";
// Answered with the server's count of completed handshakes, to show which loops reused their
// connection.
const std::string kStatsPath = "/stats";

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "http_keepalive_bench: %s\n", text.c_str());
  std::exit(1);
}

std::string TlsErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += text.empty() ? "" : "; ";
    text += buffer;
  }
  return text.empty() ? "no TLS error queued" : text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The Content-Length of a head, or -1 without one.
long ContentLength(std::string_view head) {
  const std::string lower = Lower(head);
  const std::size_t field = lower.find("\r\ncontent-length:");
  if (field == std::string::npos) return -1;
  return std::strtol(lower.c_str() + field + 17, nullptr, 10);
}

// ---------------------------------------------------------------------------------------------
// The server process.

std::atomic<int> server_handshakes{0};

// Reads from `ssl` into `buffer` until `enough` holds; false when the peer ends first.
template <class Enough>
bool ReadUntil(SSL* ssl, std::string& buffer, Enough enough) {
  char chunk[16384];
  while (!enough(buffer)) {
    const int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Reads whole requests from one connection and answers each at once; closes when the client
// asked for that, or when it goes away.
void ServeConnection(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    server_handshakes.fetch_add(1);
    std::string buffer;
    for (;;) {
      if (!ReadUntil(ssl, buffer, [](const std::string& b) {
            return b.find("\r\n\r\n") != std::string::npos;
          })) {
        break;
      }
      const std::size_t end = buffer.find("\r\n\r\n");
      const std::string head = buffer.substr(0, end + 4);
      const std::size_t total =
          end + 4 + static_cast<std::size_t>(std::max(0L, ContentLength(head)));
      if (!ReadUntil(ssl, buffer, [total](const std::string& b) { return b.size() >= total; })) {
        break;
      }
      buffer.erase(0, total);
      const bool close = Lower(head).find("\r\nconnection: close\r\n") != std::string::npos;
      const std::string body = head.find(" " + kStatsPath + " ") != std::string::npos
                                   ? std::to_string(server_handshakes.load())
                                   : kBody;
      const std::string response =
          std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
          (close ? "Connection: close\r\n" : "") +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (SSL_write(ssl, response.data(), static_cast<int>(response.size())) <= 0) break;
      if (close) {
        SSL_shutdown(ssl);
        break;
      }
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
}

int Serve(const std::string& cert, const std::string& key) {
  // The server must not outlive the benchmark, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    Die("server: cannot load " + cert + ": " + TlsErrors());
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 256) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Die("server: cannot listen");
  }
  std::printf("listening on %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(ServeConnection, ctx, fd).detach();
  }
}

// ---------------------------------------------------------------------------------------------
// The plain OpenSSL client: blocking socket, one SSL_write of the request, SSL_read until the
// head and Content-Length bytes of body have come. Verification mirrors the pool's (peer chain
// against the trust store, the address against the certificate), so that a new connection costs
// both clients the same checks.

class PlainClient {
 public:
  PlainClient(int port, std::string request) : port_(port), request_(std::move(request)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_set_default_verify_paths(ctx_) != 1) Die("plain: TLS context");
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ~PlainClient() {
    Close();
    SSL_CTX_free(ctx_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // One request and its response; reconnects when the last response closed the connection.
  // Returns the body, or throws.
  std::string Request(const std::string& bytes) {
    if (ssl_ == nullptr) Connect();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &written) != 1) {
        throw std::runtime_error("plain: SSL_write: " + TlsErrors());
      }
      sent += written;
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) Read();
    const std::string_view head(buffer_.data(), end + 4);
    if (head.substr(0, 12) != "HTTP/1.1 200") throw std::runtime_error("plain: not 200");
    const long length = ContentLength(head);
    if (length < 0) throw std::runtime_error("plain: no Content-Length");
    const bool close = Lower(head).find("\r\nconnection: close\r\n") != std::string::npos;
    const std::size_t total = end + 4 + static_cast<std::size_t>(length);
    while (buffer_.size() < total) Read();
    std::string body = buffer_.substr(end + 4, static_cast<std::size_t>(length));
    buffer_.erase(0, total);
    if (close) Close();
    return body;
  }
  bool Once() { return Request(request_) == kBody; }

 private:
  void Connect() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("plain: connect: ") + std::strerror(errno));
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("plain: handshake: " + TlsErrors());
  }
  void Read() {
    char chunk[16384];
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) {
      throw std::runtime_error("plain: SSL_read: " + TlsErrors());
    }
    buffer_.append(chunk, got);
  }
  void Close() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  int port_;
  std::string request_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buffer_;
};

// ---------------------------------------------------------------------------------------------
// The client under test: the pool, run synchronously on this (the main) thread, as the bot runs
// a request with a negative start delay.

class PoolClient {
 public:
  explicit PoolClient(THTTPConnRec request)
      : pool_(&MakeIO<THTTPIO>), request_(std::move(request)) {}
  bool Once() {
    ok_ = false;
    pool_.Execute(request_, BindIOEvent<&PoolClient::Done>(this), 0);
    return ok_;
  }
  const std::string& Error() const { return error_; }

 private:
  void Done(THTTPIO& io) {
    ok_ = io.ErrorLevel == elNone && io.ResultCode == 200 && io.ResponseBody == kBody;
    if (!ok_) {
      error_ = io.ErrorMessage + " (status " + std::to_string(io.ResultCode) + ", body " +
               std::to_string(io.ResponseBody.size()) + " bytes)";
    }
  }

  TIOManager pool_;
  THTTPConnRec request_;
  bool ok_ = false;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Timing.

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Round {
  double us_per_request;
  double cpu_us_per_request;
  long requests;
};

// Runs `once` until `seconds` of wall-clock time have passed; dies on the first failure.
Round Time(const std::string& what, const std::function<bool()>& once, double seconds,
           const std::function<std::string()>& error) {
  const double cpu_start = ProcessCpuSeconds();
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long requests = 0;
  Clock::time_point now;
  do {
    bool ok = false;
    try {
      ok = once();
    } catch (const std::exception& failure) {
      Die(what + ": " + failure.what());
    }
    if (!ok) Die(what + ": request failed: " + error());
    ++requests;
    now = Clock::now();
  } while (now < until);
  const double wall_us = std::chrono::duration<double, std::micro>(now - start).count();
  const double cpu_us = (ProcessCpuSeconds() - cpu_start) * 1e6;
  return {wall_us / static_cast<double>(requests), cpu_us / static_cast<double>(requests),
          requests};
}

struct Summary {
  double median_us = 0;
  double min_us = 0;
  double max_us = 0;
  double cpu_us = 0;  // over all rounds
  long requests = 0;
  int handshakes = 0;
};

Summary Summarise(std::vector<Round> rounds, int handshakes) {
  Summary summary;
  double cpu_total = 0;
  for (const Round& round : rounds) {
    summary.requests += round.requests;
    cpu_total += round.cpu_us_per_request * static_cast<double>(round.requests);
  }
  summary.cpu_us = cpu_total / static_cast<double>(summary.requests);
  std::sort(rounds.begin(), rounds.end(),
            [](const Round& a, const Round& b) { return a.us_per_request < b.us_per_request; });
  const std::size_t n = rounds.size();
  summary.median_us = n % 2 == 1
                          ? rounds[n / 2].us_per_request
                          : (rounds[n / 2 - 1].us_per_request + rounds[n / 2].us_per_request) / 2;
  summary.min_us = rounds.front().us_per_request;
  summary.max_us = rounds.back().us_per_request;
  summary.handshakes = handshakes;
  return summary;
}

void PrintSummary(const char* name, const Summary& summary) {
  std::printf(
      "  %-20s %8.1f us/request (rounds %.1f..%.1f), %ld requests, client-process CPU %.1f "
      "us/request, server handshakes %d\n",
      name, summary.median_us, summary.min_us, summary.max_us, summary.requests, summary.cpu_us,
      summary.handshakes);
  std::fflush(stdout);
}

struct Options {
  double round_seconds = 1.0;
  int rounds = 5;
  double warmup_seconds = 1.0;
  bool new_connection = true;
};

struct Comparison {
  Summary pool;
  Summary plain;
};

// Warms up both clients, then times them in alternating rounds. `stats` asks the server how many
// handshakes it has completed, so that each client's reconnections during its rounds show.
Comparison Compare(const char* title, PoolClient& pool, PlainClient& plain,
                   const std::function<int()>& stats, const Options& options) {
  std::printf("%s: warm-up %.1f s each, then %d alternating rounds of %.1f s each\n", title,
              options.warmup_seconds, options.rounds, options.round_seconds);
  std::fflush(stdout);
  auto pool_once = [&] { return pool.Once(); };
  auto plain_once = [&] { return plain.Once(); };
  auto pool_error = [&] { return pool.Error(); };
  auto plain_error = [] { return std::string("unexpected body"); };
  Time("varnel pool warm-up", pool_once, options.warmup_seconds, pool_error);
  Time("plain warm-up", plain_once, options.warmup_seconds, plain_error);
  std::vector<Round> pool_rounds;
  std::vector<Round> plain_rounds;
  int pool_handshakes = 0;
  int plain_handshakes = 0;
  for (int round = 0; round < options.rounds; ++round) {
    int before = stats();
    pool_rounds.push_back(Time("varnel pool", pool_once, options.round_seconds, pool_error));
    int after = stats();
    // The stats request itself opened and closed one connection.
    pool_handshakes += after - before - 1;
    before = after;
    plain_rounds.push_back(Time("plain", plain_once, options.round_seconds, plain_error));
    after = stats();
    plain_handshakes += after - before - 1;
  }
  Comparison result{Summarise(pool_rounds, pool_handshakes),
                    Summarise(plain_rounds, plain_handshakes)};
  PrintSummary("varnel pool:", result.pool);
  PrintSummary("plain OpenSSL loop:", result.plain);
  std::printf("  ratio pool/plain: %.2f (wall), %.2f (client-process CPU)\n",
              result.pool.median_us / result.plain.median_us,
              result.pool.cpu_us / result.plain.cpu_us);
  std::fflush(stdout);
  return result;
}

double NumberArgument(int argc, char** argv, int& index) {
  if (index + 1 >= argc) Die(std::string("missing value after ") + argv[index]);
  char* end = nullptr;
  const double value = std::strtod(argv[++index], &end);
  if (end == argv[index] || *end != '\0' || !(value > 0)) {
    Die(std::string("not a positive number: ") + argv[index]);
  }
  return value;
}

int Run(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string arg = argv[index];
    if (arg == "--round-seconds") {
      options.round_seconds = NumberArgument(argc, argv, index);
    } else if (arg == "--rounds") {
      options.rounds = static_cast<int>(NumberArgument(argc, argv, index));
    } else if (arg == "--warmup-seconds") {
      options.warmup_seconds = NumberArgument(argc, argv, index);
    } else if (arg == "--keepalive-only") {
      options.new_connection = false;
    } else {
      Die("usage: http_keepalive_bench [--round-seconds S] [--rounds N] [--warmup-seconds S] "
          "[--keepalive-only]");
    }
  }
  signal(SIGPIPE, SIG_IGN);
  MainThreadQueue::Instance().SetMainThread();
  testing::TrustTestCA();
  const auto& ca = testing::TestCA::Instance();

  testing::ChildProcess server("/proc/self/exe", {"--serve", ca.localhost.cert, ca.localhost.key});
  if (!server.WaitForStdout("\n", std::chrono::seconds(10))) {
    Die("server did not start: " + server.Stderr());
  }
  const int port = std::atoi(server.Stdout().substr(std::strlen("listening on ")).c_str());
  // By address: a name would make each new connection also try ::1, where nobody listens.
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + kPath;
  std::printf("server: separate process on %s, %u CPUs\n", url.c_str(),
              std::thread::hardware_concurrency());

  // The exact bytes the pool sends, so that the plain loop does the same work on the wire.
  auto request_bytes = [](const THTTPConnRec& request) {
    THTTPIO io(nullptr);
    io.Request = request;
    io.PrepareTarget();
    std::string header;
    if (!io.BuildRequestHeader(header, static_cast<std::int32_t>(request.Body.size()))) {
      Die("cannot build the request: " + io.ErrorMessage);
    }
    return header + request.Body;
  };
  auto make_request = [&](std::int32_t keep_alive) {
    THTTPConnRec request = testing::KeptAliveRequest(url, "POST", -1);
    request.KeepAlive = keep_alive;
    request.ContentType = "application/json";
    request.Body = kRequestBody;
    return request;
  };

  std::string stats_request = request_bytes(make_request(0));
  stats_request.replace(stats_request.find(kPath), kPath.size(), kStatsPath);
  PlainClient stats_client(port, "");
  auto stats = [&] { return std::atoi(stats_client.Request(stats_request).c_str()); };

  const THTTPConnRec kept_alive = make_request(360);
  PoolClient pool_kept(kept_alive);
  PlainClient plain_kept(port, request_bytes(kept_alive));
  const Comparison kept = Compare("kept-alive connection", pool_kept, plain_kept, stats, options);

  if (options.new_connection) {
    const THTTPConnRec closing = make_request(0);
    PoolClient pool_new(closing);
    PlainClient plain_new(port, request_bytes(closing));
    const Comparison fresh =
        Compare("new connection per request", pool_new, plain_new, stats, options);
    std::printf("new connection / kept-alive: %.1fx (varnel pool), %.1fx (plain OpenSSL loop)\n",
                fresh.pool.median_us / kept.pool.median_us,
                fresh.plain.median_us / kept.plain.median_us);
  }
  std::printf(
      "keep-alive client: %.1f us/request; plain OpenSSL loop: %.1f us/request; ratio %.2f\n",
      kept.pool.median_us, kept.plain.median_us, kept.pool.median_us / kept.plain.median_us);
  return 0;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return varnel::Serve(argv[2], argv[3]);
  return varnel::Run(argc, argv);
}
