/*
 * Looks up embedded dashboard files by exact name and picks a Content-Type by file extension.
 */
#include "ui/assets.hpp"

namespace larkspur::ui {

const EmbeddedText* find_asset(std::string_view name) {
  for (const auto& a : assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string_view content_type(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  // The first suffix that matches wins, and the match is case-sensitive, so "APP.JS" falls through
  // to the default.
  for (const auto& t : kTypes) {
    if (name.ends_with(t.extension)) return t.content_type;
  }
  return "application/octet-stream";
}

}  // namespace larkspur::ui
