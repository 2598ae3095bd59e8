// Fuzz target: arbitrary bytes as a block file of a tag, restored into a ring by restore_tag the
// way a start-up does, with each block's bytes checked and decoded by SealedBlock::from_bytes.
// The first byte picks the shape: even, the bytes are the whole file; odd, a valid block file
// header of first sequence 0 followed by the bytes as its entries. Restoring must never crash,
// and a ring that comes back holds at most its capacity with ascending sequences.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "persistence/format.hpp"
#include "persistence/store.hpp"
#include "scratch_store.hpp"
#include "storage/restore.hpp"

namespace {

namespace persistence = larkspur::persistence;
namespace storage = larkspur::storage;
using Stats = larkspur::models::ClientStats;

constexpr std::uint64_t kCapacity = 1024;
constexpr std::string_view kTag = "fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static larkspur::fuzz::ScratchStore scratch("block-restore", kTag);
  if (size == 0) return 0;
  std::string file;
  if (data[0] % 2 == 1) file = persistence::encode_block_header<Stats>(kTag, 0);
  file.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::filesystem::create_directories(scratch.tag_dir);
  std::ofstream(scratch.tag_dir + "/" + persistence::block_file_name(0), std::ios::binary) << file;

  auto restored = storage::restore_tag<Stats>(*scratch.store, std::string(kTag), kCapacity);
  if (restored && restored.value()) {
    const auto& ring = restored.value()->buffer;
    if (ring.count() > kCapacity) std::abort();
    const auto records = ring.dump();
    for (std::size_t i = 1; i < records.size(); ++i) {
      if (records[i].sequence <= records[i - 1].sequence) std::abort();
    }
    scratch.store->remove<Stats>(std::string(kTag));
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch.tag_dir, ec);
  return 0;
}
