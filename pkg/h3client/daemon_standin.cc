// A loopback stand-in of the supervising daemon for the end-to-end tests: HTTP/3 on a UDP
// port of its own. It prints the port on the first line of standard output, appends one JSON
// line per request to the record file before it answers, and runs until SIGTERM or SIGINT.
//
//   h3_daemon_standin -cert cert.pem -key key.pem -record calls.jsonl \
//       [-host 127.0.0.1] [-answer /app/upgrade=503:down]...
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/h3client/test_server.h"

namespace {

int Usage() {
  std::cerr << "usage: h3_daemon_standin -cert FILE -key FILE -record FILE [-host ADDR] [-answer PATH=STATUS[:BODY]]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  h3client::testing::ServerOptions o;
  std::string record;
  std::map<std::string, h3client::testing::Answer> answers;  // by path; others get 200
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-cert") o.cert_file = v;
    else if (k == "-key") o.key_file = v;
    else if (k == "-host") o.host = v;
    else if (k == "-record") record = v;
    else if (k == "-answer") {
      auto eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      std::string rest = v.substr(eq + 1);
      auto colon = rest.find(':');
      h3client::testing::Answer a;
      a.status = std::atoi(rest.substr(0, colon).c_str());
      if (colon != std::string::npos) a.body = rest.substr(colon + 1);
      answers[v.substr(0, eq)] = a;
    } else {
      return Usage();
    }
  }
  if ((argc - 1) % 2 != 0 || o.cert_file.empty() || o.key_file.empty() || record.empty()) return Usage();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::ofstream out(record, std::ios::app);
  h3client::testing::Server srv(o, [&](const h3client::testing::Got& g) {
    nlohmann::json line = {{"method", g.method}, {"path", g.path}, {"content_type", g.content_type}, {"body", g.body}};
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
    auto it = answers.find(g.path);
    return it == answers.end() ? h3client::testing::Answer{} : it->second;
  });
  std::cout << srv.Port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
