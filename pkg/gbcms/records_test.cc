// The download folder's route: the file as an attachment with its name quoted, and nothing
// outside the folder or below it.
#include "pkg/gbcms/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http/router.h"
#include "platform/http/test/test_writer.h"

namespace gbcms {
namespace {

namespace fs = std::filesystem;

TEST(Records, ServesOnlyPlainNamesOfTheFolderAsAttachments) {
  const fs::path dir = fs::temp_directory_path() / ("gbcms_records_" + std::to_string(getpid()));
  fs::create_directories(dir / "gbrecords" / "sub");
  std::ofstream(dir / "secret.mp4") << "outside";
  std::ofstream(dir / "gbrecords" / "34020000001310000001_20240101000000_20240101000010.mp4") << "PSDATA";
  std::ofstream(dir / "gbrecords" / "sub" / "x.mp4") << "below";
  std::ofstream(dir / "gbrecords" / ".hidden") << "hidden";
  // A link planted in the folder, to a file outside and to one inside: neither is served.
  fs::create_symlink(dir / "secret.mp4", dir / "gbrecords" / "planted.mp4");
  fs::create_symlink("34020000001310000001_20240101000000_20240101000010.mp4", dir / "gbrecords" / "alias.mp4");
  auto records = finder::NewEngine((dir / "gbrecords").string(), std::chrono::hours(12));
  http::Router r;
  r.GET(std::string(kRecordsRoute), [&](http::Context& c) { ServeRecord(c, *records); });
  struct Case {
    std::string target;
    int status;
    std::string body, disposition;
  } cases[] = {
      {"/gbrecords/34020000001310000001_20240101000000_20240101000010.mp4", 200, "PSDATA",
       "attachment;filename=\"34020000001310000001_20240101000000_20240101000010.mp4\""},
      {"/gbrecords/../secret.mp4", 404, "", ""},
      {"/gbrecords/%2e%2e%2fsecret.mp4", 404, "", ""},
      {"/gbrecords/..%2Fsecret.mp4", 404, "", ""},
      {"/gbrecords/sub/x.mp4", 404, "", ""},
      {"/gbrecords/.hidden", 404, "", ""},
      {"/gbrecords/a%22b.mp4", 404, "", ""},
      {"/gbrecords/missing.mp4", 404, "", ""},
      {"/gbrecords/planted.mp4", 404, "", ""},
      {"/gbrecords/alias.mp4", 404, "", ""},
      {"/gbrecords/sub", 404, "", ""},
      {"/gbrecords/", 404, "", ""},
  };
  for (const auto& tc : cases) {
    auto req = http::test::MakeRequest("GET", tc.target);
    http::test::RecordingWriter w;
    r.ServeHTTP(req, w);
    EXPECT_EQ(w.Status(), tc.status) << tc.target;
    if (tc.status == 200) {
      EXPECT_EQ(w.body, tc.body) << tc.target;
    }
    EXPECT_EQ(std::string(w.header.Get("Content-Disposition")), tc.disposition) << tc.target;
  }
  records->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gbcms
