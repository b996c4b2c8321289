/*
 * Checks the host utilities against real files, sockets and the running program, and the HTTP
 * reply parser against literal text. The address lookups run with the outside services switched
 * off, so no test depends on a remote reply. File tests build their own temporary tree, give files
 * chosen ages and feed the GlobFiles result to CleanOldFiles. Helpers that change global state or
 * the disk undo it in their destructors, which also run when an ASSERT leaves a test early.
 */
#include "lib/pkg/system/system.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/pkg/logger/capture.h"
#include "lib/pkg/system/http_get.h"

namespace fs = std::filesystem;

namespace sys {
namespace {

using Capture = slog::CaptureHandler;

// Members are initialised before the constructor body runs, so saved already holds the previous
// default logger when the capturing one replaces it.
struct LogCapture {
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  slog::Logger saved = slog::Default();
  LogCapture() { slog::SetDefault(slog::Logger(cap)); }
  ~LogCapture() { slog::SetDefault(saved); }
};

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("systest-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// A larger age sorts earlier in GlobFiles. The temporary stream closes at the end of its
// statement, before the time is set; a later flush would overwrite the chosen time.
void Touch(const fs::path& p, int age_seconds) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

TEST(SysPaths, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},          {"//a//b/", "/a/b"},  {"/a/../../b", "/b"},
      {"a/./b/..", "a"},  {"../x", "../x"},    {"a/../..", ".."},    {"/x/y/../z//", "/x/z"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(SysPaths, AbsJoinsToTheProgramsFolderNotTheWorkingFolder) {
  auto exe = Executable();
  ASSERT_NE(exe, ".");
  auto cwd = fs::current_path();
  // From "/" a join to the working folder would give "/configs" and show up as a mismatch. The old
  // folder is restored before the assertions, since a failed ASSERT returns at once.
  fs::current_path("/");
  auto got = Abs("configs");
  fs::current_path(cwd);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, exe + "/configs");
  EXPECT_EQ(Abs("//var/../tmp//x").value(), "/tmp/x");
}

TEST(SysPorts, ProtocolChoiceAndRange) {
  EXPECT_TRUE(PortUsed("tcp", 70000));
  EXPECT_TRUE(PortUsed("udp", -1));
  // Port 0 is inside the range, and binding to it lets the kernel pick a free port, so it is
  // expected to count as free.
  EXPECT_FALSE(PortUsed("tcp", 0));

  int t = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still zero here, so the kernel chooses one; getsockname then reads back
  // which.
  ASSERT_EQ(::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(t, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(t, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  EXPECT_TRUE(PortUsed("TCP", port));
  EXPECT_TRUE(PortUsed("Tcp", port));
  ::close(t);

  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Back to zero, or the UDP socket would ask for the number the TCP part was given.
  sa.sin_port = 0;
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  len = sizeof sa;
  ::getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  EXPECT_TRUE(PortUsed("UDP", port));
  EXPECT_TRUE(PortUsed("quic", port));  // anything but tcp checks UDP
  ::close(u);
}

TEST(SysIPInfo, PrivateAndLoopbackNeedNoRequest) {
  SetServices({});  // lookups off: any request would fail
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "172.20.0.1", "192.168.1.9", "::1", "fd00::1"}) {
    Info info;
    // The stale value proves that old fields are cleared, both on success and on failure below,
    // not just partly overwritten.
    info.City = "stale";
    ASSERT_TRUE(IP2Info(ip, info)) << ip;
    EXPECT_EQ(info.IP, ip);
    EXPECT_EQ(info.Addr, "内网 IP");
    EXPECT_EQ(info.City, "");
  }
  Info info;
  info.City = "stale";
  EXPECT_FALSE(IP2Info("8.8.4.4", info));
  EXPECT_EQ(info.City, "");
  EXPECT_FALSE(IP2Info("172.32.0.1", info));  // just outside 172.16/12
  EXPECT_FALSE(ExternalIP());
}

TEST(SysIPInfo, DecodesTheGB18030Reply) {
  // {"ip":"1.2.3.4","pro":"北京市","addr":"北京市 电信"} in GB18030.
  std::string body = "{\"ip\":\"1.2.3.4\",\"pro\":\"\xB1\xB1\xBE\xA9\xCA\xD0\",\"addr\":\"\xB1\xB1\xBE\xA9\xCA\xD0 "
                     "\xB5\xE7\xD0\xC5\",\"extra\":1}";
  Info info;
  ASSERT_TRUE(DecodeIPInfo(body, info));
  EXPECT_EQ(info.IP, "1.2.3.4");
  EXPECT_EQ(info.Pro, "北京市");
  EXPECT_EQ(info.Addr, "北京市 电信");
  EXPECT_EQ(info.City, "");
  EXPECT_TRUE(InfoJSON(info).starts_with(R"({"ip":"1.2.3.4","pro":"北京市","proCode":"")")) << InfoJSON(info);
  EXPECT_FALSE(DecodeIPInfo("not json", info));
}

TEST(SysHttpResponse, BodiesByLengthChunksOrEnd) {
  // A length of 2 keeps "ok" and drops the bytes after it.
  auto r = ParseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Chunks of 3 and 2 bytes join to "abcde"; the ";x=y" extension after a size is skipped.
  r = ParseHttpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcde");
  // With neither header the body runs to the end of the input. A 404 still parses: the status is
  // for the caller to judge.
  r = ParseHttpResponse("HTTP/1.0 404 Not Found\r\n\r\nmissing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->status_text, "404 Not Found");
  EXPECT_EQ(r->body, "missing");
  EXPECT_FALSE(ParseHttpResponse("garbage"));
  // Ten bytes are announced but five arrive, so the reply is an error and not a short body.
  EXPECT_FALSE(ParseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"));
  EXPECT_FALSE(ParseHttpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
}

TEST(SysFiles, GlobListsFilesOldestFirst) {
  TempDir d;
  auto empty = GlobFiles(d.path.string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Touch(d.path / "b" / "new.txt", 10);
  Touch(d.path / "a.txt", 300);
  Touch(d.path / "b" / "c" / "old.txt", 900);
  fs::create_directories(d.path / "emptydir");
  fs::create_symlink("/nonexistent", d.path / "link");  // listed, not followed
  auto files = GlobFiles(d.path.string());
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Name());
  // Three regular files and the link; the empty folder is left out. The order of the two newest
  // entries is not checked.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "old.txt");
  EXPECT_EQ(names[1], "a.txt");
  EXPECT_EQ((*files)[0].Path, (d.path / "b" / "c" / "old.txt").string());
  EXPECT_FALSE((*files)[0].IsDir());
  EXPECT_EQ((*files)[0].Size(), 1);
  EXPECT_FALSE(GlobFiles((d.path / "missing").string()));
}

TEST(SysFiles, CleanOldFilesCountsOnlyRemovals) {
  TempDir d;
  LogCapture logs;
  Touch(d.path / "1", 30);
  Touch(d.path / "3", 10);
  auto files = GlobFiles(d.path.string()).value();
  FileInfo gone;
  gone.Path = (d.path / "2").string();  // already gone: its removal fails
  // Placed between the two real files, so the run has to carry on past a failure.
  files.insert(files.begin() + 1, gone);
  std::size_t tried = 0;
  // Asking for 5 with three entries ends at the end of the list: two removed, three tried.
  auto n = CleanOldFiles(files, 5, &tried);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(tried, 3u);  // the failed entry is used up too: the next step starts after it
  ASSERT_EQ(logs.cap->lines.size(), 2u);
  EXPECT_TRUE(logs.cap->lines[0].starts_with("文件删除失败 err=")) << logs.cap->lines[0];
  EXPECT_TRUE(logs.cap->lines[1].starts_with("删除旧文件 logs=")) << logs.cap->lines[1];
  EXPECT_TRUE(fs::is_empty(d.path));

  Touch(d.path / "x", 20);
  Touch(d.path / "y", 10);
  auto two = GlobFiles(d.path.string()).value();
  // The front entry is "x", the older by ten seconds, so "y" must survive.
  EXPECT_EQ(CleanOldFiles(two, 0, &tried).value(), 1);  // 0: one file
  EXPECT_EQ(tried, 1u);
  EXPECT_TRUE(fs::exists(d.path / "y"));
  // A view of the rest of a list, as the disk guard passes it step by step.
  EXPECT_EQ(CleanOldFiles(std::span<const FileInfo>(two).subspan(1), 5, &tried).value(), 1);
  EXPECT_EQ(tried, 1u);
  EXPECT_TRUE(fs::is_empty(d.path));
}

TEST(SysFiles, DiskUsagePercent) {
  auto p = DiskUsagePercent("/tmp");
  ASSERT_TRUE(p);
  EXPECT_GE(*p, 0.0);
  EXPECT_LE(*p, 100.0);
  EXPECT_FALSE(DiskUsagePercent("/nonexistent/path"));
}

TEST(SysAddresses, LocalIPIsAnIPv4AddressOrEmpty) {
  auto ip = LocalIP();
  if (ip.empty()) GTEST_SKIP() << "no route and no interface address";
  in_addr a{};
  // inet_pton returns 1 only for a well-formed dotted IPv4 address.
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
}

}  // namespace
}  // namespace sys
