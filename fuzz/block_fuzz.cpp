// Fuzz target: arbitrary bytes as a sealed block of client records read back from disk. Checking
// them must never crash or read outside the bytes; a block that is accepted decodes to records
// with ascending sequences that seal again into a block decoding to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/block.hpp"

namespace {
using Stats = larkspur::models::ClientStats;
using Block = larkspur::storage::SealedBlock<Stats>;
using Record = larkspur::storage::Record<Stats>;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto block = Block::from_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!block) return 0;
  std::vector<Record> records;
  block->decode(0, block->count(), records);
  if (records.size() != block->count() || records.empty()) std::abort();
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i].sequence <= records[i - 1].sequence) std::abort();
  }
  const Block again(records);
  std::vector<Record> back;
  again.decode(0, again.count(), back);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (back[i].sequence != records[i].sequence || !(back[i].data == records[i].data)) {
      std::abort();
    }
  }
  return 0;
}
