#include "parts/space.h"

#include <algorithm>

namespace parts {
namespace {

std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t product(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// bytes rounded up to whole blocks.
std::uint64_t in_blocks(std::uint64_t bytes, std::uint64_t block) {
  return product(bytes / block + (bytes % block != 0 ? 1 : 0), block);
}

// At most this many sums of old parts are kept, 32 KiB.
constexpr PartIndex kRuns = 4096;

}  // namespace

SplitSpace::SplitSpace(const platform::FreeSpace& space, std::uint64_t source_size, std::uint64_t source_allocated,
                       std::uint64_t part_size)
    : block_(std::max<std::uint64_t>(space.block, 1)),
      per_file_(space.per_file),
      part_size_(part_size),
      last_size_(source_size - last_part_index(source_size, part_size) * part_size),
      last_(last_part_index(source_size, part_size)),
      sparse_bound_(UINT64_MAX) {
  const bool aligned = part_size % block_ == 0;
  // A part of a source with holes holds at most the source's blocks that fall
  // in it, each on at most two of the part's blocks where the part size
  // cuts blocks, and the block each part's ends may round up to.
  if (source_allocated < source_size)
    sparse_bound_ = sum(product(source_allocated, aligned ? 1 : 2), product(last_ + 1, block_ + per_file_));
  if (space.given_back_at_once) {
    const PartIndex runs = std::min<PartIndex>(kRuns, last_ + 1);
    width_ = (last_ + 1) / runs + ((last_ + 1) % runs != 0 ? 1 : 0);
    given_back_.assign(runs, 0);
  }
}

void SplitSpace::shares_blocks() {
  shared_all_ = part_size_ % block_ == 0;
  // The first part starts on a block in both files: all but its tail is
  // shared, whatever the part size.
  shared_first_ = true;
}

void SplitSpace::old_part(PartIndex index, std::uint64_t allocated) {
  if (given_back_.empty() || index == 0 || index > last_) return;
  std::uint64_t& run = given_back_[index / width_];
  run = sum(run, allocated);
}

std::uint64_t SplitSpace::new_up_to(PartIndex index) const {
  const std::uint64_t shared_part = sum(per_file_, block_);
  const std::uint64_t full = shared_all_ ? shared_part : sum(in_blocks(part_size_, block_), per_file_);
  const PartIndex full_parts = index < last_ ? index + 1 : last_;
  std::uint64_t total = product(full_parts, full);
  if (index >= last_) total = sum(total, shared_all_ ? shared_part : sum(in_blocks(last_size_, block_), per_file_));
  // The first part's own blocks, all but the tail, come from the source.
  if (shared_first_ && !shared_all_) {
    const std::uint64_t first_length = last_ == 0 ? last_size_ : part_size_;
    total = total - sum(in_blocks(first_length, block_), per_file_) + shared_part;
  }
  return std::min(total, sparse_bound_);
}

std::uint64_t SplitSpace::needed() const {
  if (given_back_.empty()) return new_up_to(last_);
  std::uint64_t most = 0, back = 0;
  for (PartIndex run = 0; run < given_back_.size(); ++run) {
    const PartIndex end = std::min<PartIndex>(product(run + 1, width_) - 1, last_);
    const std::uint64_t held = new_up_to(end);
    if (held > back) most = std::max(most, held - back);
    back = sum(back, given_back_[run]);
  }
  return most;
}

std::uint64_t join_space(const platform::FreeSpace& space, std::uint64_t total) {
  return sum(in_blocks(total, std::max<std::uint64_t>(space.block, 1)), space.per_file);
}

JoinSpace::JoinSpace(const platform::FreeSpace& space, std::uint64_t part_size)
    : block_(std::max<std::uint64_t>(space.block, 1)), part_size_(part_size), needed_(space.per_file) {}

void JoinSpace::part(std::uint64_t size, std::uint64_t allocated, bool shared) {
  // Where the part size cuts blocks, a part's ends share blocks of the
  // result with its neighbours, and each of its blocks may fall on two.
  const bool aligned = part_size_ % block_ == 0;
  std::uint64_t takes = in_blocks(size, block_);
  if (shared && aligned)
    takes = std::min(takes, block_);
  else if (allocated < size)
    takes = std::min(takes, product(allocated, aligned ? 1 : 2));
  needed_ = sum(needed_, sum(takes, aligned ? 0 : block_));
}

}  // namespace parts
