#include "main/async_lock.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace palaver {

namespace asio = boost::asio;

namespace {

// Resumes the waiter on its own executor, never inside the caller of unlock().
void resume(AsyncLock::Waiter waiter) { asio::post(waiter.executor, std::move(waiter.resume)); }

}  // namespace

asio::awaitable<void> AsyncLock::lock() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, executor](asio::any_completion_handler<void()> handler) {
        Waiter waiter{executor, std::move(handler)};
        std::unique_lock guard(mutex_);
        if (held_) {
          waiters_.push_back(std::move(waiter));
          return;
        }
        held_ = true;
        guard.unlock();
        resume(std::move(waiter));
      },
      asio::use_awaitable);
}

void AsyncLock::unlock() {
  std::unique_lock guard(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The lock passes straight to the first waiter.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  guard.unlock();
  resume(std::move(next));
}

asio::awaitable<AsyncLock::Held> AsyncLock::hold() {
  co_await lock();
  co_return Held(this);
}

}  // namespace palaver
