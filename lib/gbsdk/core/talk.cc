// The facade's voice broadcast and talk: the device must be online to be asked, and a talk
// copies audio into the session the device opened until the source ends, then ends it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "lib/gbsdk/core/core.h"
#include "lib/gbsdk/pkg/gosip/talk.h"
#include "lib/pkg/logger/slog.h"
#include "lib/gbsdk/pkg/util/strand.h"

namespace core {

using namespace std::chrono_literals;

// A coroutine keeps the loop it was started on: the bodies are started on the server's loop,
// where the talk sessions live, and awaited from wherever the caller runs.
asio::awaitable<std::pair<std::string, Result>> Core::SipBroadcast(std::string device, std::string channel) {
  co_return co_await asio::co_spawn(Executor(), sipBroadcastHere(std::move(device), std::move(channel)),
                                    asio::use_awaitable);
}

asio::awaitable<std::pair<std::string, Result>> Core::sipBroadcastHere(std::string device, std::string channel) {
  auto self = shared_from_this();
  if (!Online(device)) co_return std::pair{std::string(), Result(std::unexpected(ErrDeviceIsOffline))};
  co_return co_await sip_->SipBroadcast(std::move(device), std::move(channel));
}

asio::awaitable<void> Core::SipBroadcastBye(std::string device, std::string channel) {
  co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<void> {
    auto self = shared_from_this();
    if (!Online(device)) co_return;
    if (auto r = co_await sip_->HandlerBroadcastBye(device, channel); !r) slog::Error("SipBroadcastBye", "err", r.error());
  });
}

asio::awaitable<Result> Core::Talk(std::string device, std::string channel, std::shared_ptr<gosip::AudioReader> reader) {
  co_return co_await asio::co_spawn(Executor(), talkHere(std::move(device), std::move(channel), std::move(reader)),
                                    asio::use_awaitable);
}

asio::awaitable<Result> Core::talkHere(std::string device, std::string channel, std::shared_ptr<gosip::AudioReader> reader) {
  auto self = shared_from_this();
  if (!sip_->Store().Load(device)) co_return std::unexpected(gosip::ErrDeviceOfflineOrUnregistered);
  auto t = sip_->GetTalk(device);
  if (!t || !co_await t->GetTalkConn()) co_return std::unexpected(gosip::ErrDeviceResponseTimeout);
  // two sources in one connection would interleave their packets
  if (t->withClient) co_return std::unexpected(gosip::ErrDeviceBusy);
  t->SetWithClient();
  Result copied;
  std::vector<char> buf(32 * 1024);
  while (reader) {
    auto n = co_await reader->Read(buf);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    auto w = co_await t->Write(std::span<const char>(buf.data(), std::min(*n, buf.size())), 10s);
    if (!w) {
      copied = w;
      break;
    }
  }
  if (Online(device)) co_await SipBroadcastBye(device, channel);
  // also when no BYE could go out (device offline): the session must not keep the device busy
  sip_->CloseTalk(device, t);
  co_return copied;
}

}  // namespace core
