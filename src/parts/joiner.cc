#include "parts/joiner.h"

#include <string>
#include <vector>

#include "parts/part_listing.h"
#include "platform/copy.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace parts {
namespace {

using platform::CopyResult;
using platform::File;
using platform::FileStatus;

// The sizes of parts 0, 1, ... up to the first that does not exist. A part
// that exists but cannot be read is an error, never the end of the set.
Outcome measure_set(const Name& base, std::vector<std::uint64_t>& sizes) {
  for (PartIndex index = 0;; ++index) {
    Name part = part_name(base, index);
    FileStatus status = platform::status_of(part);
    if (status.kind == FileStatus::Kind::missing) {
      if (index == 0) return failure("open", part, status.error);
      return {};
    }
    if (status.kind == FileStatus::Kind::directory || status.kind == FileStatus::Kind::unreachable)
      return failure("open", part, status.error);
    sizes.push_back(status.size);
  }
}

// A part beyond the first missing one means the set lost a part in between.
Outcome check_complete(const Name& base, PartIndex missing) {
  bool later_part = false;
  int error = list_parts(base, [&](PartIndex index, const Name&) { later_part = later_part || index > missing; });
  if (error != 0) return failure("read the folder of", base, error);
  if (later_part)
    return refusal("set incomplete: " + platform::printable(part_name(base, missing)) + " is missing, nothing joined");
  return {};
}

// Every part but the last has the first one's size; the last is no larger.
Outcome check_sizes(const Name& base, const std::vector<std::uint64_t>& sizes) {
  for (std::size_t index = 1; index < sizes.size(); ++index) {
    bool last = index + 1 == sizes.size();
    if (last ? sizes[index] > sizes[0] : sizes[index] != sizes[0])
      return refusal("set damaged: " + platform::printable(part_name(base, index)) + " holds " +
                     std::to_string(sizes[index]) + " bytes, the first part " + std::to_string(sizes[0]) +
                     ", nothing joined");
  }
  return {};
}

Outcome copy_parts(const Name& base, const std::vector<std::uint64_t>& sizes, File& out, Progress& progress) {
  std::uint64_t done = 0;
  for (PartIndex index = 0; index < sizes.size(); ++index) {
    Name part = part_name(base, index);
    File in = File::open_for_reading(part);
    if (!in) return failure("open", part, in.error());
    CopyResult copy = platform::copy_bytes(in, out, sizes[index] + 1,
                                           [&](std::uint64_t copied) { progress.advance(done + copied, index); });
    done += copy.copied;
    switch (copy.stop) {
      case CopyResult::Stop::end_of_source:
        if (copy.copied == sizes[index]) break;
        [[fallthrough]];
      case CopyResult::Stop::limit:
        return refusal("set damaged: " + platform::printable(part) + " changed while it was joined, nothing joined");
      case CopyResult::Stop::read_failed:
        return failure("read", part, copy.error);
      case CopyResult::Stop::write_failed:
        return failure("write", base, copy.error);
      case CopyResult::Stop::interrupted:
        return {"", platform::interrupted()};
    }
  }
  return {};
}

// Gives the finished file its place; an existing file is first made safe on
// disk, so that a crash cannot leave neither the old nor the new content.
Outcome finish_join(const Name& base, const Name& temp, File& out) {
  bool replacing = platform::status_of(base).kind != FileStatus::Kind::missing;
  if (!out.take_permissions_of(base) || (replacing && !out.sync()) || !out.close())
    return failure("write", base, out.error());
  if (int error = platform::replace_name(temp, base)) return failure("create", base, error);
  return {};
}

}  // namespace

Outcome join_parts(const Name& first_part, Progress& progress) {
  Name base = base_name(first_part);
  std::vector<std::uint64_t> sizes;
  if (Outcome o = measure_set(base, sizes); !o.ok()) return o;
  if (Outcome o = check_complete(base, sizes.size()); !o.ok()) return o;
  if (Outcome o = check_sizes(base, sizes); !o.ok()) return o;

  // Caught from before the temporary file exists, so it never outlives an interruption.
  platform::catch_interruptions();
  Name temp;
  File out = File::create_temporary_beside(base, temp);
  if (!out) {
    platform::release_interruptions();
    return failure("create", base, out.error());
  }
  std::uint64_t total = 0;
  for (auto size : sizes) total += size;
  progress.start(total);
  Outcome outcome = copy_parts(base, sizes, out, progress);
  progress.finish();
  // A call cut short by the interruption fails; the interruption is what counts.
  if (!outcome.ok() && platform::interrupted()) outcome = {"", platform::interrupted()};
  if (outcome.ok()) outcome = finish_join(base, temp, out);
  if (!outcome.ok()) {
    out.close();
    platform::remove_name(temp);
  }
  platform::release_interruptions();
  return outcome;
}

}  // namespace parts
