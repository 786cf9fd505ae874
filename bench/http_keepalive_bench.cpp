// Sequential HTTPS requests on loopback: one kept-alive TLS connection against a new connection
// (and so a new TLS handshake) for every request. Time per iteration is time per request.
#include <benchmark/benchmark.h>

#include <string>

#include "support/loopback_server.h"
#include "support/test_ca.h"
#include "transport/http_io.h"

namespace varnel {
namespace {

using testing::LoopbackServer;
using testing::ServerConnection;

const std::string kBody(512, 'x');

std::string Response(bool close) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
         (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

void Requests(benchmark::State& state, bool keep_alive) {
  testing::TrustTestCA();
  const auto& ca = testing::TestCA::Instance();
  const std::string response = Response(!keep_alive);
  LoopbackServer server(
      [&](ServerConnection& connection) {
        while (connection.ReadRequest()) {
          if (!connection.Send(response)) return;
          if (!keep_alive) return;
        }
      },
      ca.localhost.cert, ca.localhost.key);
  THTTPConnRec request;
  ParseURL(request, server.Url("/exchange/betting/json-rpc/v1"), "POST");
  request.KeepAlive = keep_alive ? 360 : 0;
  request.ContentType = "application/json";
  request.Body = R"({"jsonrpc":"2.0","method":"SportsAPING/v1.0/listEvents","params":{},"id":1})";
  THTTPIO io(nullptr);
  for (auto _ : state) {
    if (!io.Execute(request)) {
      state.SkipWithError(io.ErrorMessage.c_str());
      break;
    }
  }
  state.counters["requests"] = static_cast<double>(state.iterations());
  state.counters["tls_handshakes"] = server.Handshakes();
  state.counters["connections"] = server.Connections();
}

void BM_KeptAliveConnection(benchmark::State& state) {
  Requests(state, true);
}
void BM_NewConnectionEachRequest(benchmark::State& state) {
  Requests(state, false);
}

BENCHMARK(BM_KeptAliveConnection)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewConnectionEachRequest)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnel

BENCHMARK_MAIN();
