#include "parts/splitter.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <vector>

#include "parts/part_listing.h"
#include "parts/run_guard.h"
#include "platform/copy.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/workers.h"

namespace parts {
namespace {

using platform::CopyResult;
using platform::File;
using platform::FileInfo;

Outcome link_refusal(const Name& part, const Name& name) {
  return refusal(platform::printable(part) + " is " + platform::printable(name) + " itself, nothing split");
}

// What would make the split fail or harm the source, looked for before a
// byte is written: a folder that takes no new files, a part name too long
// for it, a folder or a file that cannot be replaced at a part name (or
// removed, past the new set's end), and a part name that is the source itself (a hard link, or the file a link
// given as the source points to: removing that name would lose the source).
// last is the new set's last index, nothing when it is not known (a pipe).
Outcome check_part_names(const Name& name, const File& source, std::optional<PartIndex> last) {
  if (int error = platform::check_folder_writable(name)) return failure("create", part_name(name, 0), error);
  // Suffixes never get shorter as the index grows: the last part's name is
  // the longest. A pipe's last index is not known; its first part is the
  // one sure to be written.
  const Name longest = part_name(name, last.value_or(0));
  if (int error = platform::check_name_length(longest)) return failure("create", longest, error);
  Outcome outcome;
  int error = list_parts(name, [&](PartIndex index, const Name& part) {
    if (!outcome.ok()) return;
    if (platform::link_status_of(part).kind == platform::FileStatus::Kind::regular && source.same_file_as(part)) {
      outcome = link_refusal(part, name);
      return;
    }
    platform::Obstacle obstacle = platform::obstacle_to_replacing(part);
    // Past the new set's end a name is only removed, but it must go.
    if (last && index > *last && obstacle.kind == platform::Obstacle::Kind::directory)
      outcome = failure("remove the old part", part, obstacle.error);
    else
      outcome = obstacle_refusal(obstacle, part, "split");
  });
  if (error != 0) return failure("read the folder of", name, error);
  return outcome;
}

// The outcome of one part's copy: nothing when it holds its bytes.
Outcome copy_outcome(const CopyResult& copy, std::uint64_t wanted, const Name& name, const Name& part) {
  switch (copy.stop) {
    case CopyResult::Stop::limit:
      return {};
    case CopyResult::Stop::end_of_source:
      if (copy.copied == wanted) return {};
      return refusal(platform::printable(name) + " changed while it was split, nothing split");
    case CopyResult::Stop::read_failed:
      return failure("read", name, copy.error);
    case CopyResult::Stop::write_failed:
      return failure("write", part, copy.error);
    case CopyResult::Stop::interrupted:
      break;
  }
  return {"", platform::interrupted()};
}

// Everything one split needs to know, shared by its workers.
struct Split {
  const Name& name;
  File& source;
  File& first;  // part 0, pending until the set is complete
  std::uint64_t part_size;
  unsigned permissions;
  RunGuard& guard;
};

// What part index is written into: the pending first part, or a new file
// made at the part's name, the run's from now on. Nothing, with the reason
// in outcome, when it cannot be made.
File* open_part(Split& split, PartIndex index, const Name& part, File& created, Outcome& outcome) {
  if (index == 0) return &split.first;
  split.guard.part_made(index);
  created = File::create_new(part, split.permissions);
  if (!created) {
    outcome = failure("create", part, created.error());
    return nullptr;
  }
  return &created;
}

// Ends the writing of a part whose bytes are all in: its writeback starts
// and, but for the pending first part, it carries where the source came
// from and is closed.
Outcome finish_part(Split& split, PartIndex index, const Name& part, File& out) {
  platform::start_writeback(out);
  if (index == 0) return {};
  platform::carry_origin_mark(split.name, out);
  if (!out.close()) return failure("write", part, out.error());
  return {};
}

// Parts of a file of known size, several at once, each at its own offset.
Outcome write_sized(Split& split, std::uint64_t size, Progress& progress) {
  const PartIndex last = size / split.part_size;
  std::atomic<PartIndex> next{0};
  std::atomic<PartIndex> reached{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> out_of_memory{false};
  struct Failed {
    PartIndex index = 0;
    Outcome outcome;
  };
  const unsigned workers =
      static_cast<unsigned>(std::min<PartIndex>(platform::workers_for_parts(split.part_size), last + 1));
  std::vector<Failed> failed(workers);

  auto copy_part = [&](PartIndex index) -> Outcome {
    Name part = part_name(split.name, index);
    File created;
    Outcome opened;
    File* written = open_part(split, index, part, created, opened);
    if (!written) return opened;
    File& out = *written;
    const std::uint64_t wanted = index < last ? split.part_size : size - last * split.part_size;
    std::uint64_t counted = 0;
    CopyResult copy =
        platform::copy_range(split.source, index * split.part_size, out, 0, wanted, [&](std::uint64_t copied) {
          done += copied - counted;
          counted = copied;
        });
    if (Outcome o = copy_outcome(copy, wanted, split.name, part); !o.ok()) return o;
    return finish_part(split, index, part, out);
  };

  platform::run_workers(
      workers,
      [&](unsigned worker) {
        try {
          while (!stop) {
            PartIndex index = next++;
            if (index > last) return;
            PartIndex seen = reached.load();
            while (seen < index && !reached.compare_exchange_weak(seen, index)) {
            }
            Outcome outcome = copy_part(index);
            if (!outcome.ok()) {
              failed[worker] = {index, outcome};
              stop = true;
            }
          }
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
          stop = true;
        }
      },
      [&] { progress.advance(done.load(), reached.load()); });
  if (out_of_memory) throw std::bad_alloc();
  // Of several failures at once, the one at the lowest part is reported.
  const Failed* first_failure = nullptr;
  for (const auto& f : failed)
    if (!f.outcome.ok() && (!first_failure || f.index < first_failure->index)) first_failure = &f;
  return first_failure ? first_failure->outcome : Outcome{};
}

// Parts of a source with no size (a pipe, a device): one after the other
// until it ends. Returns the last index written in last.
Outcome write_streamed(Split& split, Progress& progress, PartIndex& last) {
  std::uint64_t done = 0;
  for (PartIndex index = 0;; ++index) {
    Name part = part_name(split.name, index);
    File created;
    Outcome opened;
    File* written = open_part(split, index, part, created, opened);
    if (!written) return opened;
    File& out = *written;
    CopyResult copy = platform::copy_bytes(split.source, out, split.part_size,
                                           [&](std::uint64_t copied) { progress.advance(done + copied, index); });
    done += copy.copied;
    last = index;
    // A stream's end may come anywhere: it only ends the set.
    const bool ended = copy.stop == CopyResult::Stop::end_of_source;
    if (!ended) {
      if (Outcome o = copy_outcome(copy, split.part_size, split.name, part); !o.ok()) return o;
    }
    if (Outcome o = finish_part(split, index, part, out); !o.ok()) return o;
    if (ended) return {};
  }
}

// Parts past the new last one, left by an earlier split into more parts,
// would be taken in by a join, or make it refuse the set: all of them go,
// behind a gap or not.
Outcome remove_stale_parts(const Name& name, PartIndex last) {
  Outcome outcome;
  int error = list_parts(name, [&](PartIndex index, const Name& part) {
    if (index <= last || !outcome.ok()) return;
    if (int reason = platform::remove_name(part)) outcome = failure("remove the old part", part, reason);
  });
  if (error != 0) return failure("read the folder of", name, error);
  return outcome;
}

// The change time moves with every write and no one can set it back, as
// one can the modification time (touch -r, rsync -t).
bool unchanged(const FileInfo& before, const FileInfo& after) {
  return before.size == after.size && before.modified_ns == after.modified_ns && before.changed_ns == after.changed_ns;
}

}  // namespace

Outcome split_file(const Name& name, std::uint64_t part_size, Progress& progress) {
  File source = File::open_for_reading(name);
  if (!source) return failure("open", name, source.error());
  // Two runs on one file at once would write one set with two sizes.
  if (int error = source.try_lock(); platform::is_busy_error(error)) return busy_refusal(name, "split");
  FileInfo before;
  if (!source.info(before)) return failure("read", name, source.error());
  // A regular file is cut by its size; one that reports none (procfs) is
  // read to its end like a pipe.
  const bool sized = before.regular && before.size > 0;
  std::optional<PartIndex> last;
  if (before.regular) last = before.size / part_size;
  if (Outcome o = check_part_names(name, source, last); !o.ok()) return o;
  // Parts take the source's permission bits (less the umask), so a private
  // file's parts are private too; a pipe's or a device's say nothing of the
  // bytes, so those parts get the default.
  const unsigned permissions = before.regular ? before.permissions & 0777 : 0666;

  // A join of the old set holds its first part: that join and this split
  // would read and write the same parts. The lock, taken here, is held
  // until the split ends, so that no join of the old set can start either.
  const Name first_name = part_name(name, 0);
  File old_first = File::open_for_reading(first_name, true);
  if (old_first && platform::is_busy_error(old_first.try_lock())) return busy_refusal(first_name, "split");

  RunGuard guard;
  guard.own_parts_of(name);
  // The old first part goes before anything is written: until the new one
  // takes its name, no set of this name can be joined.
  auto old_first_kind = platform::link_status_of(first_name).kind;
  if (old_first_kind != platform::FileStatus::Kind::missing &&
      old_first_kind != platform::FileStatus::Kind::unreachable) {
    if (int error = platform::remove_name(first_name)) return failure("remove the old part", first_name, error);
  }
  File first = File::create_pending_beside(first_name, permissions);
  if (!first) return failure("create", first_name, first.error());

  progress.start(sized ? before.size : 0);
  Split split{name, source, first, part_size, permissions, guard};
  PartIndex written = 0;
  Outcome outcome;
  if (sized) {
    outcome = write_sized(split, before.size, progress);
    written = *last;
  } else {
    outcome = write_streamed(split, progress, written);
  }
  progress.finish();
  outcome = guard.settle(outcome);
  if (outcome.ok() && platform::interrupted()) outcome = {"", platform::interrupted()};
  if (!outcome.ok()) {
    // The new first part goes before the guard removes the others: Windows
    // ends a process whose window was closed five seconds after it asked,
    // which the removal of thousands of parts from a slow stick outlasts,
    // and what it leaves then must not be a set that can be joined.
    first.discard();
    return outcome;
  }

  FileInfo after;
  if (before.regular && (!source.info(after) || !unchanged(before, after)))
    return refusal(platform::printable(name) + " changed while it was split, nothing split");
  if (Outcome o = remove_stale_parts(name, written); !o.ok()) return o;
  platform::carry_origin_mark(name, first);
  // Windows keeps a removed name until its last handle goes, and cannot
  // give that name to the new first part before: the lock goes first.
  old_first.close();
  if (int error = first.publish_as(first_name)) return failure("create", first_name, error);
  guard.keep();
  return {};
}

}  // namespace parts
