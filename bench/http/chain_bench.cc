// The user-space cost of one API request without sockets: routing, the middleware chain,
// query binding in WarpH and the JSON answer.
#include <benchmark/benchmark.h>

#include "bench/http/route_setup.h"
#include "platform/http/buffered_writer.h"

static void BM_RouteChain(benchmark::State& state) {
  http::Router r;
  SetupRoutes(r);
  for (auto _ : state) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/channels?page=1&size=20&name=cam";
    req.path = "/api/channels";
    req.raw_query = "page=1&size=20&name=cam";
    req.proto = "HTTP/1.1";
    req.remote_ip = "127.0.0.1";
    http::BufferedWriter w;
    r.ServeHTTP(req, w);
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_RouteChain);

BENCHMARK_MAIN();
