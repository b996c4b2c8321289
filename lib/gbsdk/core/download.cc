// Record download through the facade: the device session of the device server, the media read
// from its connection, put back in order and written to a file of the download folder, with
// progress once a second; and the month summary asked from the device.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>

#include "lib/gbsdk/core/core.h"
#include "lib/gbsdk/core/rtp_unpacker.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/system/system.h"
#include "lib/gbsdk/pkg/util/strand.h"

namespace core {

using namespace std::chrono_literals;

namespace {

constexpr auto kReadLimit = 5s;
// beyond the span played at real time: a device that trickles still ends
constexpr auto kDownloadSlack = 60s;

// The shared pointer and the strings are taken by value, so they live in the coroutine frame until
// the device has answered. A failed stop is only logged and never changes the download's own
// result. It counts as an error after a cancel and is otherwise a debug line.
asio::awaitable<void> EndSession(std::shared_ptr<Core> c, std::string device, std::string name, bool canceled) {
  auto r = co_await c->RecordDownloadStop(device, name);
  if (r) co_return;
  if (canceled) slog::Error("client.RecordDownloadStop", "err", r.error());
  else slog::Debug("client.RecordDownloadStop", "err", r.error());
}

// Local midnight of the first day of the month.
gosip::Time MonthStart(int year, int month) {
  // tm counts years from 1900 and months from 0, so February 2024 becomes 124 and 1. The -1 lets
  // mktime decide whether daylight saving applies on that date; a fixed 0 could shift midnight by
  // an hour.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

std::shared_ptr<finder::Engine> OpenRecords(const std::filesystem::path& dir) {
  std::string root = dir.string();
  if (root.empty()) root = sys::Abs("temporary/gbrecords").value_or("temporary/gbrecords");
  return finder::NewEngine(root, 12h);
}

// Success does not promise a connection: the pointer is passed on as it came, so the caller has to
// test it for null.
asio::awaitable<std::expected<std::shared_ptr<gosip::MediaConn>, Error>> Core::RecordDownload(LiveInput in,
                                                                                               int64_t speed) {
  if (!Online(in.DeviceID)) co_return std::unexpected(ErrDeviceIsOffline);
  auto s = co_await sip_->RecordDownload(in.DeviceID, in.ChannelID, in.VAZStreamID, speed, in.StartAt, in.EndAt,
                                         in.MediaTransport);
  if (!s) co_return std::unexpected(s.error());
  co_return s->conn;
}

asio::awaitable<Result> Core::RecordDownloadStop(std::string device, std::string name) {
  if (!Online(device)) co_return std::unexpected(ErrDeviceIsOffline);
  co_return co_await sip_->RecordDownloadStop(device, name);
}

// The inner coroutine captures the parameters by reference. That holds because this outer frame
// keeps them while it awaits the strand. A cancelled download returns success, so callers must
// look at their context to tell it from a finished one.
asio::awaitable<Result> Core::GBPlaybackDownload(conc::Context ctx, LiveInput in, DownloadProgress progress) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    auto self = shared_from_this();
    auto report = [&progress](int64_t total, int64_t done, const std::string& err) {
      if (progress) progress(total, done, "", err);
    };
    if (!Online(in.DeviceID)) co_return std::unexpected(gosip::ErrDeviceOfflineOrUnregistered);
    // The name and the folder are checked before the device is invited, so a bad id fails without
    // opening a session that would need ending.
    auto name = RecordFileName(in.ChannelID, in.StartAt, in.EndAt);
    if (!name) co_return std::unexpected(name.error());
    if (!Records) co_return std::unexpected(std::string("download folder not open"));
    auto conn = co_await RecordDownload(in, 4);
    if (!conn) co_return std::unexpected(conn.error());
    if (!*conn) co_return std::unexpected(std::string("connection is nil"));
    auto c = *conn;
    // From here a session is open, so each way out has to close the connection and call
    // EndSession.
    auto file = Records->CreateFile(*name);
    if (!file) {
      c->Close();
      co_await EndSession(self, in.DeviceID, in.VAZStreamID, false);
      co_return std::unexpected(file.error());
    }
    auto out = std::make_shared<finder::File>(std::move(*file));
    DownloadSink sink([out](std::string_view b) { return out->Write(b); });
    RTPUnpacker unpacker([&sink](const RtpPacket& p) { sink.Packet(p); });
    const int64_t total =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(in.EndAt - in.StartAt).count());
    // Media time is compared in ticks of 90000 a second: a span of 10 s ends at 900000.
    const uint64_t endTicks = static_cast<uint64_t>(total) * 90000;
    report(total, 0, "");

    // cancelling ends the pending read at once
    auto ex = Executor();
    // Posting makes Cancel run on the executor of this loop, not wherever the context is
    // cancelled. The lambdas hold their own copy of the connection pointer.
    const auto onDone = ctx.OnDone([c, ex] { asio::post(ex, [c] { c->Cancel(); }); });
    const auto started = std::chrono::steady_clock::now();
    // A span of 10 s may take 70 s. The limit is tested between reads, so one pending read can
    // overrun it by up to kReadLimit.
    const auto limit = std::chrono::seconds(total) + kDownloadSlack;
    auto lastTick = started;
    bool canceled = false;
    std::string readErr;
    while (true) {
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      if (!sink.WriteError().empty()) break;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastTick >= 1s) {
        lastTick = now;
        if (sink.MediaTicks() >= endTicks) {
          report(total, total - total / 100, "");
          break;
        }
        if (sink.DoneSeconds() >= sink.PrevSeconds()) report(total, sink.DoneSeconds(), "");
      }
      // Running out of time is not a failure by itself; the completeness test after the loop
      // decides.
      if (now - started > limit) {
        slog::Warn("GBPlaybackDownload", "err", "time limit", "device", in.DeviceID, "channel", in.ChannelID);
        break;
      }
      auto pkt = co_await c->ReadPacket(kReadLimit);
      if (!pkt) {
        // Only kOther is kept as a read error. Any other kind but a cancel just ends the loop, and
        // the amount of media received settles the result.
        const auto kind = pkt.error().kind;
        if (kind == gosip::MediaReadError::kCanceled) {
          canceled = true;
        } else if (kind == gosip::MediaReadError::kOther) {
          readErr = pkt.error().text;
          slog::Error("GBPlaybackDownload", "err", readErr);
          report(total, sink.DoneSeconds(), readErr);
        }
        break;
      }
      // A packet that can't be unpacked is logged and skipped, and reading goes on.
      if (auto r = unpacker.Input(*pkt); !r) slog::Error("GBPlaybackDownload", "err", r.error());
    }
    ctx.RemoveOnDone(onDone);
    c->Close();
    // packets still waiting behind a gap are media too
    unpacker.Flush();
    // The order matters: the unpacker's last packets go into the sink, and the sink writes through
    // the file, so the file is closed last.
    auto written = sink.Flush();
    unpacker.Close();
    out->Close();
    co_await EndSession(self, in.DeviceID, in.VAZStreamID, canceled);
    // A cancel wins over write errors and missing media, and sends no closing report.
    if (canceled) co_return Result{};
    if (!written) {
      slog::Error("GBPlaybackDownload", "err", written.error(), "file", *name);
      report(total, std::min(sink.DoneSeconds(), total), written.error());
      co_return std::unexpected(written.error());
    }
    // The loop has already reported this error, so it is only returned here.
    if (!readErr.empty()) co_return std::unexpected(readErr);
    // the span is counted in whole seconds: media within its last second reached the end
    const bool complete = total == 0 || (sink.Bytes() > 0 && uint64_t(sink.MediaTicks()) + 90000 >= endTicks);
    // For 10 s, 810000 ticks are enough. The byte test matters for a span of 1 s, where no media
    // at all would otherwise pass as 0 + 90000.
    if (!complete) {
      const std::string err = "录像下载不完整: " + std::to_string(sink.DoneSeconds()) + "/" + std::to_string(total) + "s";
      slog::Warn("GBPlaybackDownload", "err", err, "file", *name);
      // Capped one second below the total, so an incomplete download of 10 s shows 9 at most.
      report(total, std::min(sink.DoneSeconds(), std::max<int64_t>(0, total - 1)), err);
      co_return std::unexpected(err);
    }
    report(total, total, "");
    co_return Result{};
  });
}

// A malformed month is logged and left out of the map, while a failed query drops the months
// already gathered. Keys are the strings exactly as the caller wrote them.
asio::awaitable<std::expected<std::map<std::string, std::string>, Error>> Core::QueryRecordByMonth(
    std::string device, std::string channel, std::vector<std::string> months) {
  if (!Online(device)) co_return std::unexpected(ErrDeviceIsOffline);
  std::map<std::string, std::string> out;
  for (const auto& m : months) {
    int year = 0, month = 0;
    if (!ParseMonth(m, year, month)) {
      slog::Error("QueryRecordByMonth", "err", "月份格式错误", "month", m);
      continue;
    }
    const auto from = MonthStart(year, month);
    // The range ends one second before the next month starts: February 2024 runs to the 29th,
    // 23:59:59. December has to roll over into January of the next year.
    const auto to = (month == 12 ? MonthStart(year + 1, 1) : MonthStart(year, month + 1)) - 1s;
    auto records = co_await sip_->DeviceRecordQuery(device, channel, from, to);
    if (!records) co_return std::unexpected(records.error());
    auto days = MonthDays(year, month, *records);
    slog::Info("QueryRecordByMonth", "recordsDays", days);
    out[m] = std::move(days);
  }
  co_return out;
}

}  // namespace core
