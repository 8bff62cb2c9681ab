// cross_thread_result.hpp -- a worker thread's result, handed back to the waiting coroutine

#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

// A result that a worker thread of the relay's own (the outbound client's, the
// queue store's) produces for a coroutine waiting on an event loop. The
// coroutine resumes on its own executor, never on the worker.
template <typename Result>
struct ResultSink {
  virtual ~ResultSink() = default;
  virtual void Deliver(Result result) = 0;
};

namespace cross_thread_detail {

template <typename Result, typename Handler>
struct SinkFor final : ResultSink<Result> {
  explicit SinkFor(Handler&& h)
      : handler(std::move(h)),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
  void Deliver(Result result) override {
    auto executor = work.get_executor();
    boost::asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
    work.reset();
  }
  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

}  // namespace cross_thread_detail

// Calls `hand(std::unique_ptr<ResultSink<Result>>)`, which passes the sink to
// the worker, and waits until the worker delivers.
template <typename Result, typename Hand>
boost::asio::awaitable<Result> AwaitWorker(Hand hand) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      [hand = std::move(hand)](auto handler) mutable {
        using Sink = cross_thread_detail::SinkFor<Result, decltype(handler)>;
        hand(std::unique_ptr<ResultSink<Result>>(std::make_unique<Sink>(std::move(handler))));
      },
      boost::asio::use_awaitable);
}
