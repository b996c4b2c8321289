// Serves one JSON list route through the API's middleware chain and WarpH on ONE event-loop
// thread, for wrk to load. Prints the port, serves until stdin closes.
//
//   http_route_bench [handler_threads]   (0: handlers inline on the loop; default 8)
#include <cstdio>
#include <iostream>
#include <thread>

#include "bench/http/route_setup.h"
#include "platform/http/server.h"

int main(int argc, char** argv) {
  int handler_threads = argc > 1 ? std::atoi(argv[1]) : 8;
  http::Router r;
  SetupRoutes(r);
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = r.AsHandler();
  o.loops = 1;
  o.handler_threads = handler_threads;
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  http::Server srv(o);
  if (auto e = srv.Listen()) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 2;
  }
  std::printf("%u\n", srv.Port());
  std::fflush(stdout);
  std::thread stop([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    srv.Shutdown(std::chrono::seconds(3));
  });
  srv.Serve();
  stop.join();
  return 0;
}
