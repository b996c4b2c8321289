/*
 * Builds an ffmpeg command line, spawns the tool, drives its pipes from one poll loop until its
 * output ends, then reaps it and turns stderr and the exit status into a result. The pipe form
 * feeds input on stdin and collects stdout; the file form passes paths as arguments and gives the
 * tool /dev/null for both. Engine's methods take the same path but hold one element in slots_ for
 * the length of a run, so a successful Acquire must be followed by Release.
 */
#include "lib/pkg/ffworker/ffworker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ffworker {
namespace {

constexpr std::size_t kMaxErrOutput = 1 << 20;

// Sole owner of a descriptor, with -1 meaning none. Close may be called repeatedly, and the poll
// loop in Run reads fd >= 0 as "still open".
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool Pipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps these ends out of the tool, which gets just the dup2 copies. If it
  // inherited the write end of its own stdin, it would never see end of input.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// write() to a pipe whose reader is gone without SIGPIPE ending the process: the signal
// is blocked on this thread for the call and a pending one is taken back.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  // The caller decides by errno, and the signal calls below may overwrite it.
  int saved = errno;
  if (w < 0 && errno == EPIPE) {
    timespec zero{0, 0};
    // The zero timeout makes this return at once when nothing is pending. A SIGPIPE left pending
    // would be delivered as soon as the old mask is restored.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// The tool's argument list: name, -y -hide_banner -loglevel error -i <in>, args, <out>.
std::vector<std::string> CommandLine(const Options& opt, const std::string& in, const std::vector<std::string>& args,
                                     const std::string& out) {
  std::vector<std::string> argv{opt.tool, "-y", "-hide_banner", "-loglevel", "error", "-i", in};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out);
  return argv;
}

// Starts argv with stdin/stdout/stderr on the given fds (-1: /dev/null), moves data through
// the pipes, kills the tool when ctx ends, and reaps it.
std::expected<void, std::string> Run(const conc::Context& ctx, const std::vector<std::string>& argv,
                                     std::string_view input, std::string* output) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!Pipe(err_r, err_w)) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (output && !Pipe(out_r, out_w)) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // Feeding depends on output, not on input being non-empty: an empty input still gets a pipe,
  // closed before the loop so the tool reads end of file.
  bool feed = output != nullptr;
  if (feed && !Pipe(in_r, in_w)) return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ)
               : ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  // The tool's ends must be closed here. While this process held out_w or err_w, the reads would
  // never report end of file and the loop would not finish; holding in_r would hide that the tool
  // has quit.
  in_r.Close();
  out_w.Close();
  err_w.Close();

  // ctx's end is seen through an eventfd in the same poll.
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int stop_fd = stop.fd;
  std::uint64_t reg = ctx.OnDone([stop_fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
  });
  // A blocking write of a large input could stall while the tool itself is stuck on a full stdout
  // pipe that nobody is reading.
  if (feed) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  std::string errout;
  std::size_t fed = 0;
  if (feed && input.empty()) in_w.Close();
  bool killed = false;
  char buf[65536];
  // Runs until stdout and stderr both reach end of file, not until the tool exits, so a child of
  // the tool that inherited them keeps it going. Without output, out_r is -1 from the start and
  // stderr alone decides.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[4];
    int n = 0;
    // Closed pipes are left out, so positions shift from round to round; -1 marks a pipe not
    // polled. At most three pipes and the stop descriptor fill the four places.
    int i_in = -1, i_out = -1, i_err = -1;
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    int i_stop = n;
    fds[n++] = {stop_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The eventfd is never read and stays readable, so killed limits the signal to one. The loop
    // then goes on draining until the pipes close.
    if (fds[i_stop].revents && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      in_w.Close();
    }
    if (i_in >= 0 && fds[i_in].revents) {
      ssize_t w = WriteNoSigpipe(in_w.fd, input.data() + fed, input.size() - fed);
      if (w > 0) fed += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) in_w.Close();  // EPIPE: tool quit
    }
    if (i_out >= 0 && fds[i_out].revents) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r > 0) output->append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EAGAIN && errno != EINTR)) out_r.Close();
    }
    if (i_err >= 0 && fds[i_err].revents) {
      ssize_t r = ::read(err_r.fd, buf, sizeof buf);
      if (r > 0) {
        // Past the limit the data is still read but dropped, so the tool cannot block on a full
        // stderr pipe. The size is checked before appending: at 1048575 bytes a full buffer still
        // goes in, giving 1114111 at most.
        if (errout.size() < kMaxErrOutput) errout.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        err_r.Close();
      }
    }
  }
  in_w.Close();
  int status = 0;
  // Reaping comes after the last possible kill, so the pid cannot have been reused when the signal
  // is sent.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The callback holds the bare descriptor number, so it is removed before stop closes on return.
  ctx.RemoveOnDone(reg);
  // The order decides which failure is reported. "Error" in stderr fails the run even with exit
  // status 0, and the match is case-sensitive; next comes a kill by ctx, then the exit status.
  // Other stderr text with status 0 is a success.
  if (errout.find("Error") != std::string::npos) return std::unexpected(errout);
  if (killed) return std::unexpected(errout.empty() ? ctx.Err().message() : errout);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (!errout.empty()) return std::unexpected(errout);
    if (WIFSIGNALED(status)) return std::unexpected("signal: " + std::string(strsignal(WTERMSIG(status))));
    return std::unexpected("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> ffmpegPipeExec(const conc::Context& ctx, std::string_view input, std::string& output,
                                                const std::vector<std::string>& args, const Options& opt) {
  return Run(ctx, CommandLine(opt, "pipe:0", args, "pipe:1"), input, &output);
}

std::expected<void, std::string> ffmpegExec(const conc::Context& ctx, const std::string& input,
                                            const std::string& output, const std::vector<std::string>& args,
                                            const Options& opt) {
  return Run(ctx, CommandLine(opt, input, args, output), {}, nullptr);
}

std::expected<std::string, std::string> KeyFrameToJpeg(const conc::Context& ctx, std::string_view frame,
                                                       const Options& opt) {
  std::string out;
  auto r = ffmpegPipeExec(ctx, frame, out, {"-frames:v", "1", "-f", "MJPEG"}, opt);
  if (!r) return std::unexpected(r.error());
  // A tool that exits with 0 but writes nothing would otherwise pass as an empty image.
  if (out.empty()) return std::unexpected("ffmpeg: no image made");
  return out;
}

std::expected<void, std::string> PSToMP4(const conc::Context& ctx, const std::string& input, const std::string& output,
                                         const Options& opt) {
  return ffmpegExec(ctx, input, output, {"-c:v", "copy", "-c:a", "aac", "-b:a", "128k", "-f", "mp4"}, opt);
}

Engine::Engine(std::size_t slots, Options opt) : opt_(std::move(opt)), slots_(slots) {}

std::expected<void, std::string> Engine::Acquire(const conc::Context& ctx) {
  // The value sent means nothing: a slot is one element in the channel, and Release takes out
  // whichever is next, not necessarily its own.
  if (!slots_.Send(0, ctx)) return std::unexpected(ctx.Err() ? ctx.Err().message() : "ffworker: closed");
  return {};
}

void Engine::Release() { slots_.TryRecv(); }

std::expected<std::string, std::string> Engine::KeyFrameToJpeg(const conc::Context& ctx, std::string_view frame) {
  // A failed Acquire holds no slot, so this return must skip Release.
  if (auto r = Acquire(ctx); !r) return std::unexpected(r.error());
  auto out = ffworker::KeyFrameToJpeg(ctx, frame, opt_);
  Release();
  return out;
}

std::expected<void, std::string> Engine::PSToMP4(const conc::Context& ctx, const std::string& input,
                                                 const std::string& output) {
  if (auto r = Acquire(ctx); !r) return std::unexpected(r.error());
  auto out = ffworker::PSToMP4(ctx, input, output, opt_);
  Release();
  return out;
}

std::unique_ptr<Engine> NewEngine(std::size_t slots) { return std::make_unique<Engine>(slots); }

}  // namespace ffworker
