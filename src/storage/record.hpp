// A stored record: the sequence number it was given and its data.
#pragma once

#include <cstdint>

namespace larkspur::storage {

template <class Stats>
struct Record {
  std::uint64_t sequence;
  Stats data;
};

}  // namespace larkspur::storage
