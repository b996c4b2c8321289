#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <random>

#include "vidadedav/pkg/base/httpsub/merge_writer.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/crc16/crc16.h"
#include "vidadedav/utils/crc8/crc8.h"
#include "vidadedav/utils/vornikbits/bit_reader.h"
#include "vidadedav/utils/vornikbytes/buffer.h"
#include "vidadedav/utils/vornikmd5/md5.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::vector<uint8_t> Random(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Field widths as in an SPS/ADTS style header walk.
void BM_BitReaderFields(benchmark::State& st) {
  auto data = Random(64 * 1024);
  for (auto _ : st) {
    auto r = vornikbits::NewBitReader(data);
    uint64_t acc = 0;
    while (r.RemainingBits() >= 64) {
      acc += r.ReadBits8(3).value;
      acc += r.ReadBits16(12).value;
      acc += r.ReadBit().value;
      acc += r.ReadBits32(17).value;
      acc += r.ReadBits64(31).value;
    }
    benchmark::DoNotOptimize(acc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_BitReaderFields);

void BM_Crc8(benchmark::State& st) {
  auto data = Random(static_cast<size_t>(st.range(0)));
  auto& t = crc8::Crc8Table();
  for (auto _ : st) benchmark::DoNotOptimize(crc8::Checksum(data, t));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Crc8)->Arg(16)->Arg(4096)->Arg(65536);

void BM_Crc16Buypass(benchmark::State& st) {
  auto data = Random(static_cast<size_t>(st.range(0)));
  auto& t = crc16::BuypassTable();
  for (auto _ : st) benchmark::DoNotOptimize(crc16::Checksum(data, t));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Crc16Buypass)->Arg(16)->Arg(4096)->Arg(65536);

void BM_Md5(benchmark::State& st) {
  auto data = Random(4096);
  for (auto _ : st) benchmark::DoNotOptimize(vornikmd5::Md5(data));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 4096);
}
BENCHMARK(BM_Md5);

// A parser's steady state: append what a read brought, consume whole packets from the front.
void BM_BufferAppendConsume(benchmark::State& st) {
  auto chunk = Random(static_cast<size_t>(st.range(0)));
  vornikbytes::Buffer b(1500);
  for (auto _ : st) {
    b.Write(chunk);
    while (b.Len() >= 188) {
      benchmark::DoNotOptimize(b.Peek(188).data());
      b.Skip(188);
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_BufferAppendConsume)->Arg(1316)->Arg(4000);

void BM_BufferReserveFlush(benchmark::State& st) {
  vornikbytes::Buffer b(1500);
  for (auto _ : st) {
    auto w = b.ReserveBytes(1400);
    w[0] = 1;
    b.Flush(1400);
    b.Skip(b.Len());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1400);
}
BENCHMARK(BM_BufferReserveFlush);

// 100 players share one stream of 1400-byte messages (an RTMP chunk each). Without merging
// every message is one write per player; with a merge size the batch of messages goes out
// as one gathered write per player.
void BM_SharedStreamWritePath(benchmark::State& st) {
  const int kPlayers = 100;
  const int kMessages = 2000;
  const int64_t mergeSize = st.range(0);
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::shared_ptr<connection::Connection>> conns;
  std::vector<std::unique_ptr<tcp::socket>> peers;
  for (int i = 0; i < kPlayers; ++i) {
    tcp::socket s(io);
    s.connect(acc.local_endpoint());
    peers.push_back(std::make_unique<tcp::socket>(acc.accept()));
    conns.push_back(connection::New(std::move(s)));
  }
  // Peers drain everything they receive.
  for (auto& p : peers) {
    asio::co_spawn(io, [](tcp::socket* s) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }(p.get()), asio::detached);
  }
  auto payload = std::make_shared<const std::vector<uint8_t>>(Random(1400));
  uint64_t syscalls = 0, bytes = 0;
  for (auto _ : st) {
    uint64_t before = connection::WriteSyscallCount();
    auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::vector<std::vector<connection::Block>> batches;
      base::MergeWriter mw([&](std::vector<connection::Block> bs) { batches.push_back(std::move(bs)); },
                           mergeSize <= 0 ? 1 : mergeSize);
      for (int m = 0; m < kMessages; ++m) {
        mw.Write(connection::Block(payload));
        if (m == kMessages - 1) mw.Flush();
        for (auto& batch : batches)
          for (auto& c : conns) co_await c->Writev(batch);
        batches.clear();
      }
    }(), asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    fut.get();
    syscalls += connection::WriteSyscallCount() - before;
    bytes += uint64_t(kPlayers) * kMessages * payload->size();
  }
  st.counters["syscalls_per_message"] =
      benchmark::Counter(static_cast<double>(syscalls) / (static_cast<double>(st.iterations()) * kMessages));
  st.counters["bytes_per_write_syscall"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(syscalls));
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  for (auto& c : conns) c->Close();
  for (auto& p : peers) p->close();
  io.poll();
}
BENCHMARK(BM_SharedStreamWritePath)->Arg(0)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vorniklog::DefaultLogger().Init({[](vorniklog::Option& o) { o.Level = vorniklog::LevelWarn; }});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
