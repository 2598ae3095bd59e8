// Waiter: one parked completion handler, resumed on its own executor: at once, on the completing
// thread, when that executor may run there now (an idle strand of the io_context this thread
// runs), else queued to it. So a hand-off between tasks on one thread costs no trip through the
// io_context's queue. Not synchronised: the owner guards it with its own mutex and completes it
// outside that mutex, and must expect the resumed task to have run by the time complete returns.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/system_executor.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace larkspur::util {

template <class... Args>
class Waiter {
 public:
  // A type-erased, move-only handler; completing it dispatches to the handler's own executor.
  // Handlers up to kInlineSize bytes (a coroutine's resumption handler is one or two pointers)
  // are stored in place, so parking and completing allocate nothing of their own.
  class Handler {
   public:
    Handler() = default;
    template <class H>
    requires(!std::is_same_v<std::decay_t<H>, Handler>) explicit Handler(H&& h) {
      using M = Impl<std::decay_t<H>>;
      if constexpr (sizeof(M) <= kInlineSize && alignof(M) <= alignof(std::max_align_t) &&
                    std::is_nothrow_move_constructible_v<std::decay_t<H>>) {
        impl_ = ::new (static_cast<void*>(storage_)) M(std::forward<H>(h));
      } else {
        impl_ = new M(std::forward<H>(h));
        heap_ = true;
      }
    }
    Handler(Handler&& o) noexcept { take_from(o); }
    Handler& operator=(Handler&& o) noexcept {
      if (this != &o) {
        reset();
        take_from(o);
      }
      return *this;
    }
    ~Handler() { reset(); }

    explicit operator bool() const { return impl_ != nullptr; }
    void complete(Args... args) && {
      if (impl_ == nullptr) return;
      Handler h(std::move(*this));
      h.impl_->complete(std::move(args)...);
    }

   private:
    static constexpr std::size_t kInlineSize = 4 * sizeof(void*);

    struct Base {
      virtual ~Base() = default;
      virtual void complete(Args... args) = 0;
      virtual Base* move_to(void* storage) noexcept = 0;  // in-place handlers only
    };
    template <class H>
    struct Impl final : Base {
      explicit Impl(H&& h) : handler(std::move(h)) {}
      explicit Impl(const H& h) : handler(h) {}
      void complete(Args... args) override {
        auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        boost::asio::dispatch(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
          std::move(h)(std::move(a)...);
        });
      }
      Base* move_to(void* storage) noexcept override {
        if constexpr (std::is_nothrow_move_constructible_v<H>) {
          return ::new (storage) Impl(std::move(handler));
        } else {
          return nullptr;  // never stored in place
        }
      }
      H handler;
    };

    void reset() {
      if (impl_ == nullptr) return;
      if (heap_) {
        delete impl_;
      } else {
        impl_->~Base();
      }
      impl_ = nullptr;
      heap_ = false;
    }
    void take_from(Handler& o) noexcept {
      if (o.impl_ == nullptr) return;
      if (o.heap_) {
        impl_ = std::exchange(o.impl_, nullptr);
        heap_ = std::exchange(o.heap_, false);
      } else {
        impl_ = o.impl_->move_to(storage_);
        o.reset();
      }
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineSize];
    Base* impl_ = nullptr;
    bool heap_ = false;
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
  requires(!std::is_same_v<std::decay_t<H>, Handler>) static void complete(H&& h, Args... args) {
    Handler(std::forward<H>(h)).complete(std::move(args)...);
  }

 private:
  Handler handler_;
};

}  // namespace larkspur::util
