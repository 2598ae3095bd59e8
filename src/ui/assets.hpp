// The dashboard's files (ui/ and the charting library from ui/node_modules), compiled into the
// binary at build time by cmake/embed_text.cmake: each with its name under /ui/, its text and an
// entity tag that changes with the text. Immutable tables; safe for concurrent use.
#pragma once

#include <span>
#include <string_view>

namespace larkspur::ui {

struct EmbeddedText {
  std::string_view name;  // the file name under /ui/, e.g. "app.js"
  std::string_view text;
  std::string_view etag;  // a quoted strong entity tag, e.g. "\"0123456789abcdef\""
};

// Every embedded file, in a fixed order (generated).
std::span<const EmbeddedText> assets();

// The file named `name`, or nullptr.
const EmbeddedText* find_asset(std::string_view name);

// The Content-Type of a file, by its extension; "application/octet-stream" for an unknown one.
std::string_view content_type(std::string_view name);

}  // namespace larkspur::ui
