// Authenticated API requests through the application's whole chain (recovery, counters, the
// JSON request log, response headers, the bearer-token check) in process, one thread; and
// the bcrypt-bound login.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/web/api/http.h"
#include "internal/web/api/middleware.h"
#include "lib/pkg/logger/logger.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/token.h"
#include "lib/plugin/core/user/core.h"
#include "lib/plugin/core/user/password.h"
#include "lib/plugin/core/user/store/userdb/db.h"
#include "pkg/web/auth.h"
#include "platform/http/buffered_writer.h"

namespace {

// Drops each log line but marks its data as used, so the cost of formatting the request log stays
// in the measurement while output cost does not.
class NullWriter final : public logger::Writer {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_AuthenticatedRequest(benchmark::State& state) {
  // The logging middleware is given this object's address, so it has to outlive the router; static
  // storage sees to that.
  static conf::Bootstrap bc = conf::DefaultConfig();
  slog::Logger log(logger::NewJSONLogger(std::make_shared<NullWriter>()));
  http::Router r;
  r.Use(api::Recovery(), web::Mertics(), api::Logger(log, &bc), api::AddRespHead({"X-Frame-Options:DENY"}));
  pkgweb::AuthOptions o;
  o.secret = "bench-secret";
  o.log = log;
  auto users = r.Group("/users", pkgweb::AuthMiddleware(o));
  users.GET("/me", [](http::Context& c) { c.JSON(200, {{"uid", web::GetUID(c)}, {"username", web::GetUsername(c)}}); });
  // Signed once, outside the loop, with the same secret as in the options, so only the checking is
  // timed. The six-hour life outlasts the run.
  std::string auth = "Bearer " + *web::NewToken(222, 111, 0, "admin", "bench-secret", "admin", 1, std::chrono::hours(6));
  for (auto _ : state) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/users/me";
    req.proto = "HTTP/1.1";
    req.remote_ip = "127.0.0.1";
    req.header.Add("Authorization", auth);
    http::BufferedWriter w;
    r.ServeHTTP(req, w);
    // A rejected request would do less work and make the figure look better than it is, so any
    // other status is reported as an error.
    if (w.Status() != 200) state.SkipWithError("not authenticated");
    benchmark::DoNotOptimize(w.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticatedRequest);

void BM_BcryptCompare(benchmark::State& state) {
  // The argument is the bcrypt cost, a power of two: cost 6 means 64 rounds and cost 10 means
  // 1024, sixteen times the work. Hashing happens before the loop, so only the comparison is
  // timed.
  auto hash = user::HashPassword(user::SHA256Hex("pw"), static_cast<int>(state.range(0)));
  std::string text = user::SHA256Hex("pw");
  for (auto _ : state) benchmark::DoNotOptimize(user::ComparePassword(*hash, text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BcryptCompare)->Arg(6)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_Login(benchmark::State& state) {
  // The process id keeps runs at the same time from sharing a database.
  auto dir = std::filesystem::temp_directory_path() / ("auth-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = orm::New(orm::Config{.dialector = orm::SQLite((dir / "data.db").string())});
  auto store = std::make_shared<userdb::DB>(*db);
  (void)store->AutoMigrate(true);
  // True here means that the captcha is disabled. The option takes a pointer, hence the static.
  static const std::optional<bool> off = true;
  // The spawner runs its task at once on the calling thread, so work the core hands to it counts
  // towards the login time and is finished before the directory is removed.
  user::Core core(store, slog::Logger(), nullptr, nullptr,
                  {user::WithDisabledCaptcha(&off), user::WithSpawner([](std::function<void()> fn) { fn(); })});
  (void)core.Init("admin", "admin", "pw");
  // The login carries the SHA-256 hex of the password, while Init above was given the plain text.
  user::LoginInput in{false, "admin", user::SHA256Hex("pw"), "", 0, "", "127.0.0.1"};
  for (auto _ : state)
    if (!core.Login(in)) state.SkipWithError("login failed");
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
