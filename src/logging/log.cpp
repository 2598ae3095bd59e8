/*
 * Renders log events as one JSON object per line or as one pretty line with optional ANSI colors,
 * and writes each line to stdout or a test sink. install() sets the shared filter, format and
 * color once; emit() formats the whole line outside the lock and takes write_mu only to write it,
 * so lines from several threads never interleave. A Span renders its field values when it is
 * built: non-string values are stored in JSON text, which both formats print as they are, while
 * string values are escaped for the format at hand.
 */
#include "logging/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/hex.hpp"
#include "util/json_text.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::logging {

namespace {

// The filter and the format are set by install() (or configure_for_tests()) before any other
// thread logs, and only read afterwards; the sink is swapped by tests while others may log.
struct Global {
  Filter filter;
  Format format = Format::Pretty;
  bool color = false;
  bool installed = false;
  util::Mutex write_mu;
  std::function<void(std::string_view)> test_sink GUARDED_BY(write_mu);
};

Global& global() {
  static Global g;
  return g;
}

std::string now_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Microseconds are split into whole seconds and a fraction; for a time before the epoch % gives
  // a negative fraction, which is borrowed from the seconds: us = -1 gives secs -1, frac 999999.
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // UTC time in ISO 8601 form with six fractional digits and a trailing Z.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

void append_hex_byte(std::string& out, unsigned char c) {
  out += "\\x";
  util::append_hex_byte(out, c);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends `s` to a pretty line, which must stay one line of valid UTF-8: line breaks and tabs
// are written \n, \r, \t, other control characters and bytes that are not part of a valid UTF-8
// sequence \xNN. With `quoted`, quotes and backslashes are escaped too (\", \\), so the text
// can sit between quotes.
void append_escaped(std::string& out, std::string_view s, bool quoted = false) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A valid multi-byte sequence is copied whole; a byte that does not start one is written as
    // \xNN alone and scanning resumes at the next byte, so a bad lead byte never swallows the
    // bytes after it.
    if (c >= 0x80) {
      const std::size_t n = util::utf8_sequence_length(s, i);
      if (n == 0) {
        append_hex_byte(out, c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
      case '\\':
        // Without `quoted` the quote and backslash pass through as they are; append_pretty_string
        // quotes any value that contains them.
        if (quoted) out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (is_control(c)) {
          append_hex_byte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// A string field value in a pretty line. Written as it is when that cannot be misread; a value
// with a blank, '=', a quote, a backslash or a control character could pass for further fields
// (`2025 FORGED level=ERROR`), so it is quoted and escaped.
void append_pretty_string(std::string& out, std::string_view s) {
  bool needs_quotes = false;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '=' || c == '"' || c == '\\' || is_control(c)) {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes) {
    append_escaped(out, s);
    return;
  }
  out.push_back('"');
  append_escaped(out, s, /*quoted=*/true);
  out.push_back('"');
}

// Shortest round-trip decimal form; JSON has no NaN or infinity, so those become null there.
void append_float(std::string& out, double d, bool json) {
  if (!std::isfinite(d)) {
    // The pretty form writes NaN, inf or -inf, which JSON cannot hold.
    out += json ? "null" : std::isnan(d) ? "NaN" : d > 0 ? "inf" : "-inf";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// A field value in a JSON line (`json`) or a pretty line.
void append_value(std::string& out, const Value& v, bool json) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Int:
      util::append_int(out, v.as_int());
      break;
    case Value::Kind::Uint:
      util::append_uint(out, v.as_uint());
      break;
    case Value::Kind::Float:
      append_float(out, v.as_float(), json);
      break;
    case Value::Kind::Str:
      if (json) {
        util::append_json_string(out, v.as_str());
      } else {
        append_pretty_string(out, v.as_str());
      }
      break;
  }
}

// A span's fields come first and its name last, under the key "name"; a non-string field's text is
// already JSON from the Span constructor and is copied unchanged.
void append_span_json(std::string& out, const Span& span) {
  out.push_back('{');
  for (const auto& f : span.fields) {
    util::append_json_string(out, f.name);
    out.push_back(':');
    if (f.is_string) {
      util::append_json_string(out, f.text);
    } else {
      out += f.text;
    }
    out.push_back(',');
  }
  out += "\"name\":";
  util::append_json_string(out, span.name);
  out.push_back('}');
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
    case Level::Off:
      return "";
  }
  return "";
}

void write_all(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    // An interrupted write is retried and a short write continues with the rest; any other failure
    // or a zero-byte write drops the remainder of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // errors are ignored: logging never fails a request
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Span::Span(std::string span_name, std::initializer_list<Field> span_fields)
    : name(std::move(span_name)) {
  fields.reserve(span_fields.size());
  for (const auto& f : span_fields) {
    // is_string records the kind so the formatters know whether `text` still needs escaping or is
    // already JSON text.
    OwnedField of{std::string(f.name), {}, f.value.kind() == Value::Kind::Str};
    if (of.is_string) {
      of.text = std::string(f.value.as_str());
    } else {
      append_value(of.text, f.value, /*json=*/true);
    }
    fields.push_back(std::move(of));
  }
}

bool install(Format format, Filter filter) {
  auto& g = global();
  // Only the first call takes effect; later calls return false and change nothing.
  if (g.installed) return false;
  g.filter = std::move(filter);
  g.format = format;
  const char* no_color = std::getenv("NO_COLOR");
  // Colors are used only in the pretty format and only when NO_COLOR is unset or empty.
  g.color = format == Format::Pretty && !(no_color != nullptr && no_color[0] != '\0');
  g.installed = true;
  return true;
}

bool enabled(Level level, std::string_view target) {
  return global().filter.enabled(level, target);
}

std::string format_event(Format format, bool color, std::string_view timestamp, Level level,
                         std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, const SpanContext* spans) {
  std::string out;
  out.reserve(256);
  // An absent or empty context adds no span data to either format.
  const bool in_span = spans != nullptr && !spans->spans.empty();
  if (format == Format::Json) {
    out += "{\"timestamp\":";
    util::append_json_string(out, timestamp);
    out += ",\"level\":";
    util::append_json_string(out, level_name(level));
    out += ",\"fields\":{\"message\":";
    util::append_json_string(out, message);
    for (const auto& f : fields) {
      out.push_back(',');
      util::append_json_string(out, f.name);
      out.push_back(':');
      append_value(out, f.value, /*json=*/true);
    }
    out += "},\"target\":";
    util::append_json_string(out, target);
    if (in_span) {
      out += ",\"span\":";
      // "span" holds the last span in the context; "spans" lists every span in context order.
      append_span_json(out, spans->spans.back());
      out += ",\"spans\":[";
      bool first = true;
      for (const auto& s : spans->spans) {
        if (!first) out.push_back(',');
        first = false;
        append_span_json(out, s);
      }
      out.push_back(']');
    }
    out += "}\n";
    return out;
  }

  auto paint = [&](std::string_view code) {
    if (color) out += code;
  };
  auto reset = [&] {
    if (color) out += "\x1b[0m";
  };
  paint("\x1b[2m");
  out += timestamp;
  reset();
  out.push_back(' ');
  std::string_view name = level_name(level);
  // Pads the level name on the left to five characters: "INFO" gets one space, "ERROR" none, so
  // the columns line up.
  for (std::size_t i = name.size(); i < 5; ++i) out.push_back(' ');
  paint(level_color(level));
  out += name;
  reset();
  out.push_back(' ');
  if (in_span) {
    // Each span prints as its name, its fields in braces when it has any, then ':'; span field
    // names are escaped, string values quoted when needed.
    for (const auto& s : spans->spans) {
      paint("\x1b[1m");
      append_escaped(out, s.name);
      reset();
      if (!s.fields.empty()) {
        paint("\x1b[1m");
        out.push_back('{');
        reset();
        bool first = true;
        for (const auto& f : s.fields) {
          if (!first) out.push_back(' ');
          first = false;
          append_escaped(out, f.name);
          out.push_back('=');
          if (f.is_string) {
            append_pretty_string(out, f.text);
          } else {
            out += f.text;
          }
        }
        paint("\x1b[1m");
        out.push_back('}');
        reset();
      }
      paint("\x1b[2m");
      out.push_back(':');
      reset();
    }
    out.push_back(' ');
  }
  paint("\x1b[2m");
  out += target;
  out.push_back(':');
  reset();
  out.push_back(' ');
  append_escaped(out, message);
  for (const auto& f : fields) {
    out.push_back(' ');
    paint("\x1b[3m");
    // Event field names are written without escaping, unlike span field names and every value.
    out += f.name;
    reset();
    paint("\x1b[2m");
    out.push_back('=');
    reset();
    append_value(out, f.value, /*json=*/false);
  }
  out.push_back('\n');
  return out;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields, const SpanContext* spans) {
  auto& g = global();
  // The timestamp is taken and the line built before the lock, so the lock covers only the write;
  // lines can therefore reach the output slightly out of timestamp order.
  std::string line =
      format_event(g.format, g.color, now_timestamp(), level, target, message, fields, spans);
  util::MutexLock lk(g.write_mu);
  if (g.test_sink) {
    g.test_sink(line);
  } else {
    write_all(line);
  }
}

std::string exception_text(std::exception_ptr e) {
  try {
    // Rethrowing is the only way to reach the exception object; a std::exception gives its what()
    // text, and any other thrown type gives a fixed text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogTaskFailure::operator()(std::exception_ptr e) const {
  // A null exception_ptr means the task ended normally, and nothing is logged.
  if (e)
    LK_ERROR(target, "Task ended by an exception", {"task", task}, {"error", exception_text(e)});
}

void set_test_sink(std::function<void(std::string_view)> sink) {
  auto& g = global();
  util::MutexLock lk(g.write_mu);
  g.test_sink = std::move(sink);
}

void configure_for_tests(Format format, Filter filter) {
  // Unlike install(), this overwrites the settings on every call, leaves `installed` unchanged and
  // always turns colors off.
  auto& g = global();
  g.filter = std::move(filter);
  g.format = format;
  g.color = false;
}

}  // namespace larkspur::logging
