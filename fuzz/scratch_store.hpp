// Support for the fuzz targets that read a tag's files back: one persistence store for the whole
// run, with logging off, in a scratch folder removed at exit; the tag's directory is where a
// target writes the files it makes from each input.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "persistence/store.hpp"

namespace larkspur::fuzz {

struct ScratchStore {
  // `name` names the scratch folder; `tag` the client tag whose directory tag_dir is.
  ScratchStore(std::string_view name, std::string_view tag) {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
    std::string tmpl = "/tmp/larkspur-" + std::string(name) + "-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    auto opened = persistence::Store::open({root + "/data", std::chrono::milliseconds(1000)});
    if (!opened) std::abort();
    store = std::move(opened.value());
    tag_dir = root + "/data/client/" + persistence::tag_dir_name(tag);
  }
  ~ScratchStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  std::string root, tag_dir;
  std::shared_ptr<persistence::Store> store;
};

}  // namespace larkspur::fuzz
