// Waiter: one parked completion handler, resumed later on its own executor, never inline.
// Not synchronised: the owner guards it with its own mutex and completes it outside that mutex.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace larkspur::util {

template <class... Args>
class Waiter {
 public:
  // A type-erased, move-only handler; completing it posts to the handler's own executor.
  class Handler {
   public:
    Handler() = default;
    template <class H>
      requires(!std::is_same_v<std::decay_t<H>, Handler>)
    explicit Handler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
    explicit operator bool() const { return static_cast<bool>(impl_); }
    void complete(Args... args) && {
      if (auto impl = std::move(impl_)) impl->complete(std::move(args)...);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void complete(Args... args) = 0;
    };
    template <class H>
    struct Impl final : Base {
      explicit Impl(H&& h) : handler(std::move(h)) {}
      void complete(Args... args) override {
        auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
          std::move(h)(std::move(a)...);
        });
      }
      H handler;
    };
    std::unique_ptr<Base> impl_;
  };

  bool parked() const { return static_cast<bool>(handler_); }
  template <class H>
  void park(H&& h) {
    handler_ = Handler(std::forward<H>(h));
  }
  Handler take() { return std::exchange(handler_, Handler{}); }

  // Resumes `h` with `args` on its executor. A null handler is ignored.
  static void complete(Handler h, Args... args) { std::move(h).complete(std::move(args)...); }
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, Handler>)
  static void complete(H&& h, Args... args) {
    Handler(std::forward<H>(h)).complete(std::move(args)...);
  }

 private:
  Handler handler_;
};

}  // namespace larkspur::util
