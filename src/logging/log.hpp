// The structured logging facade: events with a level, a target, a message and named fields,
// optionally inside spans carried by the caller (SpanContext), never in thread-local state.
//
// Use the LK_* macros: they test the filter first, so a disabled event evaluates none of its
// arguments, formats nothing and allocates nothing. An enabled event is formatted completely and
// written with one write under the sink's lock, so lines never interleave. Thread-safe after
// install(); install() itself is called once at start-up, before any event.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "logging/filter.hpp"

namespace larkspur::logging {

enum class Format { Pretty, Json };

// A field value, borrowed for the duration of one emit() call.
class Value {
 public:
  enum class Kind : std::uint8_t { Bool, Int, Uint, Float, Str };

  Value(bool b) : kind_(Kind::Bool) { u_ = b; }  // NOLINT: implicit by design
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = i;
    } else {
      kind_ = Kind::Uint;
      u_ = i;
    }
  }
  // Without this overload a double would silently convert to bool.
  template <class F>
  requires std::is_floating_point_v<F> Value(F f) : kind_(Kind::Float) {  // NOLINT
    d_ = static_cast<double>(f);
  }
  Value(std::string_view s) : kind_(Kind::Str), s_(s) {}    // NOLINT
  Value(const std::string& s) : kind_(Kind::Str), s_(s) {}  // NOLINT
  Value(const char* s) : kind_(Kind::Str), s_(s) {}         // NOLINT

  Kind kind() const { return kind_; }
  bool as_bool() const { return u_ != 0; }
  std::int64_t as_int() const { return i_; }
  std::uint64_t as_uint() const { return u_; }
  double as_float() const { return d_; }
  std::string_view as_str() const { return s_; }

 private:
  Kind kind_;
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double d_;
  };
  std::string_view s_;
};

struct Field {
  std::string_view name;
  Value value;
};

// A span's name and fields, owned, so it can ride with a request across suspensions.
struct Span {
  struct OwnedField {
    std::string name;
    std::string text;
    bool is_string;  // JSON string, or a bare JSON number/boolean
  };
  std::string name;
  std::vector<OwnedField> fields;

  Span(std::string span_name, std::initializer_list<Field> span_fields);
};

// The spans enclosing an event, outermost first. Only enabled spans are pushed.
struct SpanContext {
  std::vector<Span> spans;
};

// Installs the process-wide output. Returns false when already installed. Call before starting
// any thread that logs: the filter and the format are read without a lock.
bool install(Format format, Filter filter);

// True when an event at `level` for `target` passes the installed filter. Cheap.
bool enabled(Level level, std::string_view target);

// Writes one event. Prefer the macros, which check enabled() first.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields, const SpanContext* spans = nullptr);

// Formats an event without writing it (used by emit and by tests). A pretty line is one line of
// valid UTF-8: control characters are escaped and invalid bytes written as \xNN everywhere, and a
// string field value (of the event or of a span) that holds a blank, '=', a quote, a backslash or
// a control character is written in quotes, so it cannot pass for further fields.
std::string format_event(Format format, bool color, std::string_view timestamp, Level level,
                         std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, const SpanContext* spans);

// Tests: route every formatted line (with its trailing newline) to `sink` instead of stdout.
// Pass nullptr to restore stdout.
void set_test_sink(std::function<void(std::string_view)> sink);

// Tests: replaces format and filter (no colour). Call before starting any thread that logs.
void configure_for_tests(Format format, Filter filter);

// The description of the exception `e` holds: what() of a std::exception, else
// "unknown exception". REQUIRES: `e` is not null.
std::string exception_text(std::exception_ptr e);

// A co_spawn completion handler that logs an exception escaping a task, ERROR "Task ended by an
// exception" with fields `task` and `error`, instead of letting it end the process.
struct LogTaskFailure {
  std::string_view target;
  std::string task;
  void operator()(std::exception_ptr e) const;
};

}  // namespace larkspur::logging

#define LK_LOG_IN(level, ctx, target, message, ...)                                  \
  do {                                                                               \
    if (::larkspur::logging::enabled((level), (target))) {                           \
      ::larkspur::logging::emit((level), (target), (message), {__VA_ARGS__}, (ctx)); \
    }                                                                                \
  } while (0)

#define LK_ERROR(target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Error, nullptr, target, message, __VA_ARGS__)
#define LK_WARN(target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Warn, nullptr, target, message, __VA_ARGS__)
#define LK_INFO(target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Info, nullptr, target, message, __VA_ARGS__)
#define LK_DEBUG(target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Debug, nullptr, target, message, __VA_ARGS__)
#define LK_TRACE(target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Trace, nullptr, target, message, __VA_ARGS__)

// Variants for events inside a request's spans; `ctx` is a const SpanContext* (may be null).
#define LK_ERROR_IN(ctx, target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Error, ctx, target, message, __VA_ARGS__)
#define LK_WARN_IN(ctx, target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Warn, ctx, target, message, __VA_ARGS__)
#define LK_INFO_IN(ctx, target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Info, ctx, target, message, __VA_ARGS__)
#define LK_DEBUG_IN(ctx, target, message, ...) \
  LK_LOG_IN(::larkspur::logging::Level::Debug, ctx, target, message, __VA_ARGS__)
