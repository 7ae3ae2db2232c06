#include "parts/joiner.h"

#include <string>

#include "parts/menu_sizes.h"
#include "parts/part_listing.h"
#include "parts/read_ahead.h"
#include "parts/run_guard.h"
#include "platform/copy.h"
#include "platform/files.h"
#include "platform/origin_mark.h"
#include "platform/signals.h"

namespace parts {
namespace {

using platform::CopyResult;
using platform::File;
using platform::FileInfo;
using platform::FileStatus;

// What the set looks like from its folder and its two ends, before a byte
// is written: no part missing in between or after the last, and a last part
// that a split could have left.
struct SetShape {
  PartIndex last = 0;           // the index of the last part
  std::uint64_t part_size = 0;  // the size of every part but the last
  std::uint64_t last_size = 0;  // the size of the last part
  std::uint64_t total() const { return part_size * last + last_size; }
};

Outcome incomplete(const Name& base, PartIndex missing) {
  return refusal("set incomplete: " + platform::printable(part_name(base, missing)) + " is missing, nothing joined");
}

// A FIFO or a device in a set holds no part: reading it could hang or never end.
Outcome not_regular(const Name& part) {
  return refusal(platform::printable(part) + " is not a regular file, nothing joined");
}

Outcome damaged(const Name& part, std::uint64_t holds, std::uint64_t first) {
  return refusal("set damaged: " + platform::printable(part) + " holds " + std::to_string(holds) +
                 " bytes, the first part " + std::to_string(first) + ", nothing joined");
}

Outcome measure_set(const Name& base, const FileInfo& first, SetShape& shape) {
  // One listing gives the count and the highest index; as each index has one
  // spelling, the set has no gap exactly when they agree. Nothing is kept
  // per part, so the memory stays flat at any count.
  PartIndex count = 0;
  PartIndex highest = 0;
  int error = list_parts(base, [&](PartIndex index, const Name&) {
    ++count;
    if (index > highest) highest = index;
  });
  if (error != 0) return failure("read the folder of", base, error);
  if (count != highest + 1) {
    for (PartIndex index = 1; index < highest; ++index)
      if (platform::link_status_of(part_name(base, index)).kind == FileStatus::Kind::missing)
        return incomplete(base, index);
  }
  shape.last = highest;
  shape.part_size = first.size;
  shape.last_size = first.size;
  // A split writes a part after every full one, an empty one included, so
  // a first part of a menu size standing alone has lost the rest of its
  // set. A lone first part of any other size may be a whole set.
  if (highest == 0 && (first.size == kSize144 || first.size == kSize15)) return incomplete(base, 1);
  if (highest == 0) return {};
  Name last_part = part_name(base, highest);
  FileStatus last = platform::status_of(last_part);
  if (last.kind == FileStatus::Kind::other) return not_regular(last_part);
  if (last.kind != FileStatus::Kind::regular) return failure("open", last_part, last.error);
  // A split ends with a part shorter than the others, maybe empty: a last
  // part as large as the first means the parts after it are gone.
  if (last.size > first.size) return damaged(last_part, last.size, first.size);
  if (last.size == first.size) return incomplete(base, highest + 1);
  shape.last_size = last.size;
  return {};
}

// Who may read all of a set: the permission bits every part has, and
// whether the owner and group of the file a join replaces could read every
// part. Only then may the result be theirs: an owner can always read her
// own file, and a private part must not become hers that way.
struct Readers {
  unsigned allowed = 07777;
  unsigned owner = platform::kKeep, group = platform::kKeep;
  bool owner_reads_all = true, group_reads_all = true;

  void add(const platform::FileInfo& part) {
    allowed &= part.permissions;
    bool everyone = part.permissions & 0004;
    owner_reads_all = owner_reads_all && (everyone || (part.owner == owner && (part.permissions & 0400)));
    group_reads_all = group_reads_all && (everyone || (part.group == group && (part.permissions & 0040)));
  }
};

// Copies every part to its place in out, checking each part's size through
// its open handle, and learns who may read them all and the strictest mark
// of origin among them.
Outcome copy_parts(const Name& base, File& first, const SetShape& shape, File& out, Readers& readers,
                   platform::OriginMarks& marks, Progress& progress) {
  std::uint64_t done = 0;
  PartReadAhead ahead(1, shape.last, shape.part_size,
                      [&base](PartIndex index) { return File::open_for_reading(part_name(base, index), true); });
  for (PartIndex index = 0; index <= shape.last; ++index) {
    Name part = part_name(base, index);
    File opened;
    if (index != 0) {
      opened = ahead.take(index);
      if (!opened) return failure("open", part, opened.error());
    }
    File& in = index == 0 ? first : opened;
    FileInfo info;
    if (!in.info(info)) return failure("read", part, in.error());
    const std::uint64_t wanted = index < shape.last ? shape.part_size : shape.last_size;
    if (!info.regular) return not_regular(part);
    if (info.size != wanted) return damaged(part, info.size, shape.part_size);
    readers.add(info);
    marks.add(part);
    CopyResult copy = platform::copy_range(in, 0, out, index * shape.part_size, wanted,
                                           [&](std::uint64_t copied) { progress.advance(done + copied, index); });
    done += copy.copied;
    switch (copy.stop) {
      case CopyResult::Stop::limit:
        break;
      case CopyResult::Stop::end_of_source:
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

// Gives the finished file the permissions it must have, then its name.
// A replaced file keeps its owner and group (where the process may, and
// where they could read every part) and its mode without setuid, setgid and
// sticky, narrowed to what every part allows; a new file gets the bits every
// part has. A replaced file's new content is forced to disk first, so that a
// crash cannot leave neither the old nor the new one.
// A new file is not forced (on a 1 GiB join the sync costs seconds, where
// the copy takes a fraction of one): ext4, XFS and btrfs record a written
// file's size on disk only once its data is there, so a crash leaves it
// short or empty, never of full size. A length set without data (a hole,
// which the copy leaves by ftruncate where a part ends in one) is recorded
// at once, before the data: a result that holds holes is forced to disk
// before it is named.
Outcome finish_join(const Name& base, const platform::OriginMarks& marks, File& out, std::uint64_t total,
                    const Readers& readers, const FileStatus& replaced) {
  FileInfo written;
  bool ok = out.info(written);
  const bool holds_holes = ok && (written.size < total || written.allocated < total);
  if (ok && written.size != total) ok = out.set_length(total);
  if (ok && replaced.kind == FileStatus::Kind::regular) {
    FileInfo kept;
    kept.permissions = replaced.permissions & 0777 & readers.allowed;
    kept.owner = readers.owner_reads_all ? replaced.owner : platform::kKeep;
    kept.group = readers.owner_reads_all && readers.group_reads_all ? replaced.group : platform::kKeep;
    ok = out.take_ownership_of(kept) && out.sync();
  } else if (ok) {
    ok = out.narrow_permissions(readers.allowed) && (!holds_holes || out.sync());
  }
  if (!ok) return failure("write", base, out.error());
  marks.carry_to(out);
  if (int error = out.publish_as(base)) return failure("create", base, error);
  return {};
}

}  // namespace

Outcome join_parts(const Name& first_part, Progress& progress) {
  Name base = base_name(first_part);
  if (platform::file_name_of(base).empty())
    return refusal(platform::printable(first_part) + " has no base name to join into, nothing joined");
  File first = File::open_for_reading(first_part, true);
  if (!first) return failure("open", first_part, first.error());
  // Two joins of one set at once would race for the base name.
  if (int error = first.try_lock(); platform::is_busy_error(error)) return busy_refusal(first_part, "joined");
  FileInfo first_info;
  if (!first.info(first_info)) return failure("read", first_part, first.error());
  if (!first_info.regular) return not_regular(first_part);
  SetShape shape;
  if (Outcome o = measure_set(base, first_info, shape); !o.ok()) return o;
  if (Outcome o = obstacle_refusal(platform::obstacle_to_replacing(base), base, "joined"); !o.ok()) return o;
  if (int error = platform::check_folder_writable(base)) return failure("create", base, error);
  // A split of the base file holds it: this join would replace the file it
  // reads, and rewrite the set under this join's feet.
  File replaced = File::open_for_reading(base, true);
  if (replaced && platform::is_busy_error(replaced.try_lock())) return busy_refusal(base, "joined");

  RunGuard guard;
  File out = File::create_pending_beside(base, first_info.permissions & 0777);
  if (!out) return failure("create", base, out.error());
  progress.start(shape.total());
  const FileStatus replaced_status = platform::link_status_of(base);
  Readers readers;
  readers.owner = replaced_status.owner;
  readers.group = replaced_status.group;
  platform::OriginMarks marks;
  Outcome outcome = copy_parts(base, first, shape, out, readers, marks, progress);
  progress.finish();
  outcome = guard.settle(outcome);
  if (outcome.ok() && platform::interrupted()) outcome = {"", platform::interrupted()};
  if (!outcome.ok()) return outcome;
  // Windows cannot replace a file that is open, even for reading: the lock
  // goes just before the result takes the name. A split that starts in that
  // moment reads the old file through its own handle, whole.
  replaced.close();
  if (Outcome o = finish_join(base, marks, out, shape.total(), readers, replaced_status); !o.ok()) return o;
  guard.keep();
  return {};
}

}  // namespace parts
