// Fuzz target: arbitrary bytes as a tag's file on disk, read back by Store::restore the way a
// start-up reads it. The first byte picks the shape (its value modulo 4): 0, the bytes are a whole
// journal segment (header damage); 1, a valid journal header of first sequence 0 followed by the
// bytes as its records (torn, corrupt or misnumbered records); 2, the bytes are a whole block
// file; 3, a valid block file header of first sequence 0 followed by the bytes as its entries.
// Restoring must never crash; every journal record it hands over must be intact (it encodes back
// to the bytes it came from) and numbered consecutively from 0, and every block must start at 0
// or above the one before, with bytes as long as its entry says. Blocks here are opaque bytes:
// the sink refuses those starting with 'X', as a caller refuses bytes that are no block.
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
#include "scratch_store.hpp"

namespace {

namespace persistence = larkspur::persistence;
using Stats = larkspur::models::ClientStats;
using Layout = persistence::Layout<Stats>;

constexpr std::uint64_t kCapacity = 64;
constexpr std::string_view kTag = "fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static larkspur::fuzz::ScratchStore scratch("segment", kTag);
  if (size == 0) return 0;
  const int shape = data[0] % 4;
  const bool blocks = shape >= 2;
  std::string file;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (shape == 1) file = persistence::encode_header<Stats>(kTag, 0);
  if (shape == 3) file = persistence::encode_block_header<Stats>(kTag, 0);
  file += rest;

  std::filesystem::create_directories(scratch.tag_dir);
  const std::string name =
      blocks ? persistence::block_file_name(0) : persistence::journal_file_name(0);
  std::ofstream(scratch.tag_dir + "/" + name, std::ios::binary) << file;

  std::uint64_t next = 0;
  char encoded[Layout::kRecordSize];
  auto sink = [&](const persistence::StoredRecord<Stats>& r) {
    if (blocks || r.sequence != next) std::abort();
    ++next;
    // Intact: the record is the bytes it was read from, at its place in the file.
    persistence::encode_record(r, encoded);
    const std::size_t header = file.size() - rest.size();
    const std::size_t at = header + r.sequence * Layout::kRecordSize;
    if (shape == 1 && (at + Layout::kRecordSize > file.size() ||
                       std::memcmp(encoded, file.data() + at, Layout::kRecordSize) != 0)) {
      std::abort();
    }
  };
  bool any_block = false;
  auto block_sink = [&](persistence::StoredBlock&& b) {
    if (!blocks || b.bytes.empty() || b.last < b.first || b.records == 0) std::abort();
    if (any_block ? b.first < next : b.first != 0) std::abort();
    if (b.bytes.size() > file.size()) std::abort();
    if (b.bytes[0] == 'X') return false;
    any_block = true;
    next = b.last + 1;
    return true;
  };
  // One file: its records or blocks are consecutive or cut, never a second run.
  auto reset = [] { std::abort(); };
  scratch.store->restore<Stats>(std::string(kTag), kCapacity, block_sink, sink, reset);

  std::error_code ec;
  std::filesystem::remove_all(scratch.tag_dir, ec);
  return 0;
}
