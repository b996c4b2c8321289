#include "lib/pkg/vcode/vcode.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/jsonx.h"

namespace fs = std::filesystem;

namespace vcode {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("vcode-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string Decode(const std::string& url, std::string_view prefix) {
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  auto bytes = jsonx::Base64Decode(std::string_view(url).substr(prefix.size()), false);
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

// What a real decoder (Pillow) makes of an image file: "<format> <width> <height> <mode>".
std::string Identify(const fs::path& file) {
  fs::path out = file.string() + ".txt";
  // Made before the fork: the child of a multi-threaded process may not allocate.
  std::string script = "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.load()\n"
                       "open(sys.argv[2], 'w').write('%s %d %d %s' % (im.format, im.size[0], im.size[1], im.mode))\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), file.c_str(), out.c_str(), nullptr);
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::ifstream f(out);
  std::string line;
  std::getline(f, line);
  return line;
}

bool HavePillow() { return fs::exists("/usr/lib/python3/dist-packages/PIL"); }

TEST(SlideCaptcha, ImagesDecodeAtTheirSizes) {
  auto cap = NewSlideCaptcha();
  ASSERT_TRUE(cap) << cap.error();
  TempDir d;
  for (int i = 0; i < 3; ++i) {
    auto q = (*cap)->GenerateIdQuestionAnswer();
    ASSERT_TRUE(q) << q.error();
    const Block& b = q->block;
    EXPECT_EQ(b.Width, b.Height);
    EXPECT_GE(b.Width, 60);
    EXPECT_LE(b.Width, 70);
    EXPECT_EQ(b.Angle, 0);
    EXPECT_GE(b.X, 0);
    EXPECT_LE(b.X + b.Width, kWidth);
    EXPECT_GE(b.Y, 0);
    EXPECT_LE(b.Y + b.Height, kHeight);
    EXPECT_EQ(b.DY, b.Y);

    std::string jpeg = Decode(q->master, "data:image/jpeg;base64,");
    std::string png = Decode(q->tile, "data:image/png;base64,");
    ASSERT_GT(jpeg.size(), 1000u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    if (!HavePillow()) continue;
    std::ofstream(d.path / "m.jpg", std::ios::binary) << jpeg;
    std::ofstream(d.path / "t.png", std::ios::binary) << png;
    EXPECT_EQ(Identify(d.path / "m.jpg"), "JPEG 300 220 RGB");
    EXPECT_EQ(Identify(d.path / "t.png"), "PNG " + std::to_string(b.Width) + " " + std::to_string(b.Height) + " RGBA");
  }
}

TEST(SlideCaptcha, ConcurrentChallenges) {
  auto cap = NewSlideCaptcha().value();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 3; ++j) ok += static_cast<bool>(cap->GenerateIdQuestionAnswer());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 12);
}

class Capture : public slog::Handler {
 public:
  bool Enabled(slog::Level) const override { return true; }
  void Handle(const slog::Record& r) override {
    std::lock_guard lk(mu);
    msgs.emplace_back(r.msg);
  }
  std::shared_ptr<slog::Handler> WithAttrs(std::span<const slog::Attr>) const override { return nullptr; }
  std::mutex mu;
  std::vector<std::string> msgs;
};

TEST(SlideCaptcha, BrokenShapesMakeItUnavailableWithoutEndingTheProcess) {
  TempDir d;
  std::ofstream(d.path / "piece.png") << "not a png";
  auto cap = std::make_shared<Capture>();
  auto saved = slog::Default();
  slog::SetDefault(slog::Logger(cap));
  auto r = NewSlideCaptcha({"", d.path.string()});
  slog::SetDefault(saved);
  ASSERT_FALSE(r);
  ASSERT_EQ(cap->msgs.size(), 1u);
  EXPECT_EQ(cap->msgs[0], "NewSlideCaptcha");
  EXPECT_FALSE(NewSlideCaptcha({"", (d.path / "missing").string()}));
}

TEST(SlideCaptcha, ShapesAndPicturesFromFolders) {
  TempDir d;
  fs::create_directories(d.path / "shapes");
  fs::create_directories(d.path / "bg");
  Image shape{64, 64, 4, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
  for (int y = 8; y < 56; ++y)
    for (int x = 8; x < 56; ++x) shape.at(x, y)[3] = 255;
  Image bg{150, 110, 3, std::vector<std::uint8_t>(150 * 110 * 3, 90)};
  std::ofstream(d.path / "shapes/a.png", std::ios::binary) << EncodePNG(shape).value();
  std::ofstream(d.path / "bg/a.png", std::ios::binary) << EncodePNG(bg).value();
  auto cap = NewSlideCaptcha({(d.path / "bg").string(), (d.path / "shapes").string()});
  ASSERT_TRUE(cap) << cap.error();
  auto q = (*cap)->GenerateIdQuestionAnswer();
  ASSERT_TRUE(q) << q.error();
  std::string png = Decode(q->tile, "data:image/png;base64,");
  if (HavePillow()) {
    std::ofstream(d.path / "t.png", std::ios::binary) << png;
    EXPECT_EQ(Identify(d.path / "t.png"),
              "PNG " + std::to_string(q->block.Width) + " " + std::to_string(q->block.Height) + " RGBA");
  }
}

}  // namespace
}  // namespace vcode
