#include "vidadedav/pkg/logic/group_sub_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "vidadedav/pkg/base/safe.h"

namespace logic {

namespace asio = boost::asio;
using WakeChan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SubWriter::Impl {
  explicit Impl(asio::any_io_executor ex) : wake(ex, 1) {}
  std::mutex mu;
  std::vector<SubItem> q;
  size_t bytes = 0;
  bool waiting = false;
  bool closed = false;
  bool failed = false;
  WakeChan wake;
  SubDrainFn drain;
  std::function<void()> onFail;
  SubWriterLimits limits;
};

namespace {

asio::awaitable<void> WriterLoop(std::shared_ptr<SubWriter::Impl> i) {
  for (;;) {
    std::vector<SubItem> batch;
    {
      std::lock_guard lk(i->mu);
      if (i->closed) co_return;
      if (i->q.empty()) {
        i->waiting = true;
      } else {
        batch.swap(i->q);
        i->bytes = 0;
      }
    }
    if (batch.empty()) {
      auto [ec] = co_await i->wake.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    bool ok = co_await i->drain(std::move(batch));
    if (!ok) {
      std::function<void()> onFail;
      {
        std::lock_guard lk(i->mu);
        if (i->closed) co_return;
        i->closed = i->failed = true;
        i->q.clear();
        onFail = std::move(i->onFail);
      }
      if (onFail) onFail();
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<SubWriter> SubWriter::Start(asio::any_io_executor ex, SubDrainFn drain, std::function<void()> onFail,
                                            SubWriterLimits limits) {
  std::shared_ptr<SubWriter> w(new SubWriter());
  w->impl_ = std::make_shared<Impl>(ex);
  w->impl_->drain = std::move(drain);
  w->impl_->onFail = std::move(onFail);
  w->impl_->limits = limits;
  asio::co_spawn(ex, WriterLoop(w->impl_), [](std::exception_ptr e) {
    if (e) base::RecoverFrom(e);
  });
  return w;
}

SubWriter::~SubWriter() { Close(); }

bool SubWriter::pushLocked(SubItem&& item, bool& wake) {
  auto& i = *impl_;
  if (i.closed) return false;
  size_t n = item.kind == SubItem::kMsg ? item.msg.Payload.size() : item.block.size();
  if (i.q.size() + 1 > i.limits.MaxItems || i.bytes + n > i.limits.MaxBytes) {
    i.closed = i.failed = true;
    i.q.clear();
    return false;
  }
  i.bytes += n;
  i.q.push_back(std::move(item));
  if (i.waiting) {
    i.waiting = false;
    wake = true;
  }
  return true;
}

void SubWriter::fail() {
  std::function<void()> onFail;
  {
    std::lock_guard lk(impl_->mu);
    onFail = std::move(impl_->onFail);
  }
  impl_->wake.close();
  if (onFail) onFail();
}

bool SubWriter::Push(SubItem item) {
  bool wake = false;
  bool ok;
  bool failedNow = false;
  {
    std::lock_guard lk(impl_->mu);
    bool wasFailed = impl_->failed;
    ok = pushLocked(std::move(item), wake);
    failedNow = !ok && !wasFailed && impl_->failed;
  }
  if (wake) impl_->wake.try_send(boost::system::error_code());
  if (failedNow) fail();
  return ok;
}

bool SubWriter::PushList(const std::vector<connection::Block>& bs) {
  bool wake = false;
  bool ok = true;
  bool failedNow = false;
  {
    std::lock_guard lk(impl_->mu);
    bool wasFailed = impl_->failed;
    for (const auto& b : bs) {
      if (!pushLocked(SubItem{SubItem::kBytes, b, {}}, wake)) {
        ok = false;
        break;
      }
    }
    failedNow = !ok && !wasFailed && impl_->failed;
  }
  if (wake) impl_->wake.try_send(boost::system::error_code());
  if (failedNow) fail();
  return ok;
}

void SubWriter::Close() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->q.clear();
    impl_->onFail = nullptr;
  }
  impl_->wake.close();
}

bool SubWriter::Closed() {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

asio::any_io_executor SubWriterPoolExecutor() {
  // Lives for the process: players of every group share it.
  struct Pool {
    asio::io_context ctx{2};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    Pool() {
      for (int k = 0; k < 2; ++k) std::thread([this] { ctx.run(); }).detach();
    }
  };
  static Pool* pool = new Pool();
  return pool->ctx.get_executor();
}

}  // namespace logic
