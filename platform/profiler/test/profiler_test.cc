/*
 * Tests the CPU profile, heap profile and symbol handlers from the HTTP side. Most requests go
 * through a router in-process to a recording writer, while one test runs a real server for
 * google-pprof to fetch from. The main CPU and heap tests pass the profile to google-pprof, so
 * they check that the tool can read it and name the code, not its raw bytes. SpinForProfile gives
 * the CPU profiles a known function to find, and main turns heap sampling on before the heap test
 * allocates.
 */
#include "platform/profiler/profiler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/http/router.h"
#include "platform/http/test/server_fixture.h"
#include "platform/http/test/test_writer.h"

namespace {

struct Served {
  int status;
  std::string type, disposition, body;
};

// Sends one GET through the real handlers. A handler that answers false has written nothing, so
// the route turns that into 501. write_timeout counts from now, and done stands for the client
// having left.
Served Get(const std::string& target, std::optional<std::chrono::seconds> write_timeout = {},
           std::shared_ptr<const std::atomic<bool>> done = nullptr) {
  http::Router r;
  r.GET("/profile", [](http::Context& c) {
    if (!profiler::ServeCpuProfile(c)) c.String(501, "profile not available");
  });
  r.GET("/heap", [](http::Context& c) {
    if (!profiler::ServeHeapProfile(c)) c.String(501, "profile not available");
  });
  auto req = http::test::MakeRequest("GET", target);
  if (write_timeout) req.deadline = std::chrono::steady_clock::now() + *write_timeout;
  if (done) req.done = done;
  http::test::RecordingWriter w;
  r.ServeHTTP(req, w);
  return {w.Status(), std::string(w.header.Get("Content-Type")), std::string(w.header.Get("Content-Disposition")),
          w.body};
}

// What google-pprof makes of a profile of this test program; "" when it cannot read it.
std::string PprofText(const std::string& profile) {
  auto dir = std::filesystem::temp_directory_path();
  auto path = dir / ("profiler_test_" + std::to_string(::getpid()) + ".prof");
  std::ofstream(path, std::ios::binary) << profile;
  // The path names this process by pid because /proc/self in the child would be the shell or
  // pprof, not the test program.
  std::string cmd = "google-pprof --text /proc/" + std::to_string(::getpid()) + "/exe " + path.string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The tool's output is kept on failure too, so the assertions that print it show why.
    if (::pclose(p) != 0) out = "failed: " + out;
  }
  std::filesystem::remove(path);
  return out;
}

// Keeps a thread busy in a function the CPU profile should name.
__attribute__((noinline)) double SpinForProfile(const std::atomic<bool>& stop) {
  // volatile keeps the compiler from dropping the arithmetic, and noinline keeps the function's
  // own name in the samples.
  volatile double x = 0;
  while (!stop.load(std::memory_order_relaxed))
    for (int i = 0; i < 100000; ++i) x = x + i * 0.5;
  return x;
}

TEST(CpuProfile, AnswersAPprofProfileOfTheBusyCode) {
  if (!profiler::CpuAvailable()) {
    EXPECT_EQ(Get("/profile?seconds=1").status, 501);
    return;
  }
  std::atomic<bool> stop{false};
  auto spin = std::async(std::launch::async, [&] { return SpinForProfile(stop); });
  auto s = Get("/profile?seconds=1");
  // Set before the assertions: an early return from ASSERT_EQ would otherwise wait forever in the
  // future's destructor for a thread that never stops.
  stop = true;
  spin.get();
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.type, "application/octet-stream");
  EXPECT_EQ(s.disposition, "attachment; filename=\"profile\"");
  std::string text = PprofText(s.body);
  EXPECT_NE(text.find("Total:"), std::string::npos) << text;
  EXPECT_NE(text.find("SpinForProfile"), std::string::npos) << text;
}

TEST(CpuProfile, RefusesWhatItCannotAnswer) {
  if (!profiler::CpuAvailable()) GTEST_SKIP() << "no CPU profiler in this build";
  // Each case is refused before profiling starts, so none of them waits. 301 is one over
  // kMaxCpuSeconds. "x" is not a number and falls back to 30 s. With 10 s against a 10 s deadline,
  // the deadline was fixed a moment before the handler reads the clock, so the profile would end
  // just after it.
  struct Case {
    const char* target;
    std::optional<std::chrono::seconds> write_timeout;
    int status;
    const char* text;
  } cases[] = {
      {"/profile?seconds=301", {}, 400, "exceeds the limit of 300 seconds"},
      // the default of 30 s does not fit a 10 s write deadline, nor does 10 s
      {"/profile", std::chrono::seconds(10), 400, "profile duration exceeds server's WriteTimeout"},
      {"/profile?seconds=x", std::chrono::seconds(10), 400, "WriteTimeout"},
      {"/profile?seconds=10", std::chrono::seconds(10), 400, "WriteTimeout"},
  };
  for (const auto& c : cases) {
    auto s = Get(c.target, c.write_timeout);
    EXPECT_EQ(s.status, c.status) << c.target;
    EXPECT_NE(s.body.find(c.text), std::string::npos) << c.target << ": " << s.body;
    EXPECT_EQ(s.disposition, "") << c.target;
  }
}

TEST(CpuProfile, OneAtATimeAndAClientThatLeavesEndsIt) {
  if (!profiler::CpuAvailable()) GTEST_SKIP() << "no CPU profiler in this build";
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto first = std::async(std::launch::async, [gone] { return Get("/profile?seconds=60", {}, gone); });
  // Waits up to 5 s (500 times 10 ms) for the first request to claim the profiler. Without this
  // the second could get in first and succeed.
  for (int i = 0; i < 500 && !profiler::CpuProfileRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = Get("/profile?seconds=1");
  EXPECT_EQ(second.status, 500);
  EXPECT_NE(second.body.find("Could not enable CPU profiling: cpu profiling already in use"), std::string::npos)
      << second.body;
  gone->store(true);  // the 60 s profile ends with its client, and answers what it has
  auto f = first.get();
  EXPECT_EQ(f.status, 200) << f.body;
  EXPECT_FALSE(f.body.empty());
  // And the profiler is free again.
  EXPECT_EQ(Get("/profile?seconds=1").status, 200);
}

TEST(HeapProfile, SampledInUseObjectsWhereTheAllocatorSamples) {
  if (!profiler::HeapAvailable()) {
    EXPECT_EQ(Get("/heap").status, 501);
    EXPECT_NE(profiler::AllocatorStats().find("<malloc"), std::string::npos);
    return;
  }
  // About 32 MB held: at one sample per 512 KiB the profile cannot miss it.
  std::vector<std::unique_ptr<char[]>> held;
  // Separate 1 KiB blocks, 33554432 bytes in all, give about 64 samples on average. They stay in
  // held until the test ends, so they are still in use when the profile is taken.
  for (int i = 0; i < 32 * 1024; ++i) held.emplace_back(new char[1024]);
  auto s = Get("/heap");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.disposition, "attachment; filename=\"heap\"");
  EXPECT_TRUE(s.body.starts_with("heap profile:")) << s.body.substr(0, 400);
  EXPECT_EQ(s.body.find("heap sampling turned off"), std::string::npos) << s.body.substr(0, 400);
  std::string text = PprofText(s.body);
  EXPECT_NE(text.find("Total:"), std::string::npos) << text;
  // This is the start of the class name gtest builds from the suite and test names. The
  // allocations above are made in that class's body, so their stacks carry it.
  EXPECT_NE(text.find("HeapProfile_SampledInUse"), std::string::npos) << text;
  // The allocator's own report, with the summary that tells the program's bytes from its free lists.
  std::string stats = profiler::AllocatorStats();
  EXPECT_TRUE(stats.find("(jemalloc)") != std::string::npos || stats.find("(tcmalloc)") != std::string::npos)
      << stats.substr(0, 400);
  EXPECT_NE(stats.find("Bytes in use by application"), std::string::npos) << stats.substr(0, 400);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the tests run, since blocks allocated while sampling is off would be absent from
  // the heap profile. The tests below main run too, as they register themselves before main
  // starts.
  profiler::EnableHeapSampling();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

std::string Symbol(const std::string& method, const std::string& target, std::string body = {}) {
  http::Router r;
  r.GET("/symbol", profiler::ServeSymbol);
  r.POST("/symbol", profiler::ServeSymbol);
  auto req = http::test::MakeRequest(method, target, std::move(body));
  http::test::RecordingWriter w;
  r.ServeHTTP(req, w);
  EXPECT_EQ(w.Status(), 200);
  return w.body;
}

// Same format as ServeSymbol's answer, so the expected lines can be built from it.
std::string Hex(const void* p) { return fmt::format("{:#x}", reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// The symbol lookup as pprof asks it: a GET that says symbols are there, then addresses
// joined by "+" in a POST body (or a GET query); addresses of no function are left out.
TEST(Symbols, AnswersNamesOfTheProgramsOwnFunctions) {
  const void* spin = reinterpret_cast<const void*>(&SpinForProfile);
  // One byte past the start checks that an address within a function finds its name. The answer
  // repeats the address asked for, not the function's start.
  const void* inside = reinterpret_cast<const char*>(&profiler::ServeSymbol) + 1;
  // In the rubbish case 0x1 parses but lies in no function, and zz does not parse. Both vanish
  // without disturbing the names around them.
  struct Case {
    const char* name;
    std::string method, target, body, want;
  } cases[] = {
      {"count", "GET", "/symbol", "", "num_symbols: 1\n"},
      {"two functions and rubbish", "POST", "/symbol", Hex(spin) + "+0x1+zz+" + Hex(inside),
       "num_symbols: 1\n" + Hex(spin) + " (anonymous namespace)::SpinForProfile(std::atomic<bool> const&)\n" + Hex(inside) +
           " profiler::ServeSymbol(http::Context&)\n"},
      {"one in a GET query", "GET", "/symbol?" + Hex(spin), "", "num_symbols: 1\n" + Hex(spin) + " (anonymous namespace)::SpinForProfile(std::atomic<bool> const&)\n"},
      {"empty body", "POST", "/symbol", "", "num_symbols: 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Symbol(c.method, c.target, c.body), c.want) << c.name;
}

// google-pprof against the server's own address: the profile and its names over HTTP only.
TEST(Symbols, PprofReadsARemoteProfile) {
  if (!profiler::CpuAvailable()) GTEST_SKIP() << "no CPU profiler in this build";
  http::Router r;
  r.GET("/debug/pprof/profile", [](http::Context& c) {
    if (!profiler::ServeCpuProfile(c)) c.String(501, "profile not available");
  });
  r.GET("/debug/pprof/symbol", profiler::ServeSymbol);
  r.POST("/debug/pprof/symbol", profiler::ServeSymbol);
  // google-pprof is a separate process, so this test needs a listening server rather than the
  // recording writer.
  http::testing::TestServer srv(r, {});
  std::atomic<bool> stop{false};
  auto spin = std::async(std::launch::async, [&] { return SpinForProfile(stop); });
  // pprof keeps fetched profiles and temporary files under these directories, so a private one
  // leaves the user's home untouched and can be removed whole.
  auto home = std::filesystem::temp_directory_path() / ("pprof_home_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::string cmd = "HOME=" + home.string() + " PPROF_TMPDIR=" + home.string() + " google-pprof --seconds=2 --text '" +
                    srv.Url("/debug/pprof/profile") + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  // The spinning thread runs until the command has ended, so it is busy for the whole 2 s profile.
  stop = true;
  spin.get();
  std::filesystem::remove_all(home);
  // Checked apart from the name below, to tell a failed symbol request from a profile that lacks
  // the function.
  EXPECT_EQ(out.find("Failed to get the number of symbols"), std::string::npos) << out;
  EXPECT_NE(out.find("SpinForProfile"), std::string::npos) << out;
}
