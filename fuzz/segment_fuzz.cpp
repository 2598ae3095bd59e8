// Fuzz target: arbitrary bytes as a tag's segment file on disk, read back by Store::restore the
// way a start-up reads it. The first byte picks the shape: even, the bytes are the whole file
// (header damage); odd, a valid header of first sequence 0 followed by the bytes as its records
// (torn, corrupt or misnumbered records). Restoring must never crash, and every record it hands
// over must be intact (it encodes back to the bytes it came from) and numbered consecutively
// from 0.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "models/stats.hpp"
#include "persistence/format.hpp"
#include "persistence/store.hpp"

namespace {

namespace persistence = larkspur::persistence;
using Stats = larkspur::models::ClientStats;
using Layout = persistence::Layout<Stats>;

constexpr std::uint64_t kCapacity = 64;
constexpr std::string_view kTag = "fuzz";

// One store for the whole run, in a scratch folder removed at exit.
struct Scratch {
  Scratch() {
    larkspur::logging::configure_for_tests(larkspur::logging::Format::Json,
                                           *larkspur::logging::Filter::parse("off"));
    char tmpl[] = "/tmp/larkspur-segment-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    auto opened = persistence::Store::open({root + "/data", std::chrono::milliseconds(1000)});
    if (!opened) std::abort();
    store = std::move(opened.value());
    tag_dir = root + "/data/client/" + persistence::tag_dir_name(kTag);
  }
  ~Scratch() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root, tag_dir;
  std::shared_ptr<persistence::Store> store;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (size == 0) return 0;
  std::string file;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) file = persistence::encode_header<Stats>(kTag, 0);
  file += rest;

  std::filesystem::create_directories(scratch.tag_dir);
  std::ofstream(scratch.tag_dir + "/" + persistence::segment_file_name(0), std::ios::binary)
      << file;

  std::uint64_t next = 0;
  char encoded[Layout::kRecordSize];
  auto sink = [&](const persistence::StoredRecord<Stats>& r) {
    if (r.sequence != next) std::abort();
    ++next;
    // Intact: the record is the bytes it was read from, at its place in the file.
    persistence::encode_record(r, encoded);
    const std::size_t header = file.size() - rest.size();
    const std::size_t at = header + r.sequence * Layout::kRecordSize;
    if (data[0] % 2 == 1 && (at + Layout::kRecordSize > file.size() ||
                             std::memcmp(encoded, file.data() + at, Layout::kRecordSize) != 0)) {
      std::abort();
    }
  };
  // One segment: its records are consecutive or cut, never a second run.
  auto reset = [] { std::abort(); };
  scratch.store->restore<Stats>(std::string(kTag), kCapacity, sink, reset);

  std::error_code ec;
  std::filesystem::remove_all(scratch.tag_dir, ec);
  return 0;
}
