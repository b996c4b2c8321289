// Runs the external media tool ffmpeg (found on the search path, started with an argument
// list, never through a shell) for two jobs: one video key frame to a JPEG image, and an
// MPEG program-stream file to MP4. Engine bounds how many runs happen at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/conc/chan.h"
#include "lib/pkg/conc/context.h"

namespace ffworker {

struct Options {
  std::string tool = "ffmpeg";  // looked up on the search path unless it holds a '/'
};

// A run fails when the tool cannot be started, when its error output contains "Error", or
// when it exits with a failure status; the error text is its error output then. The tool is
// killed when ctx ends.
std::expected<void, std::string> ffmpegPipeExec(const conc::Context& ctx, std::string_view input, std::string& output,
                                                const std::vector<std::string>& args, const Options& opt = {});
std::expected<void, std::string> ffmpegExec(const conc::Context& ctx, const std::string& input,
                                            const std::string& output, const std::vector<std::string>& args,
                                            const Options& opt = {});

// The JPEG bytes of one key frame (Annex-B H.264/H.265 or anything the tool reads); the
// partial output also when the run failed.
std::expected<std::string, std::string> KeyFrameToJpeg(const conc::Context& ctx, std::string_view frame,
                                                       const Options& opt = {});
std::expected<void, std::string> PSToMP4(const conc::Context& ctx, const std::string& input, const std::string& output,
                                         const Options& opt = {});

class Engine {
 public:
  explicit Engine(std::size_t slots, Options opt = {});
  // Wait for a slot (the context's error when it ends first), then run.
  std::expected<std::string, std::string> KeyFrameToJpeg(const conc::Context& ctx, std::string_view frame);
  std::expected<void, std::string> PSToMP4(const conc::Context& ctx, const std::string& input,
                                           const std::string& output);

 private:
  std::expected<void, std::string> Acquire(const conc::Context& ctx);
  void Release();
  Options opt_;
  conc::Chan<char> slots_;
};

std::unique_ptr<Engine> NewEngine(std::size_t slots);

}  // namespace ffworker
