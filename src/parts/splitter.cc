#include "parts/splitter.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "parts/messages.h"
#include "parts/part_listing.h"
#include "parts/run.h"
#include "parts/space.h"
#include "platform/copy.h"
#include "platform/files.h"
#include "platform/pending_file.h"
#include "platform/signals.h"
#include "platform/workers.h"

namespace parts {
namespace {

using platform::CopyResult;
using platform::Directory;
using platform::File;
using platform::FileInfo;
using platform::FileStatus;

// Where the old set stands, from the one listing of the folder.
struct OldSet {
  bool any = false;      // some part of the name is there
  std::vector<bool> at;  // at[index]: an old part at a new part's name (empty: none but the first)
  bool holds(PartIndex index) const { return index < at.size() && at[index]; }
};

// What would make the split fail or harm the source, looked for before a
// byte is written: a folder that takes no new files, a part name too long
// for it, a folder or a file that cannot be replaced at a part name (or
// removed, past the new set's end), a name that differs from a part name
// only in case where the folder cannot say whether that is another name,
// and a part name that is the source
// itself (a hard link, or the file a link given as the source points to:
// removing that name would lose the source). last is the new set's last
// index, nothing when it is not known (a pipe). The one listing of the
// folder also gives the old parts past the new set's end, into stale, and
// the space of those the new parts replace, into space where it is reckoned.
Outcome check_part_names(const Run& run, const FileInfo& source, std::optional<PartIndex> last,
                         std::vector<PartIndex>& stale, OldSet& old, SplitSpace* space) {
  const Directory& folder = run.folder();
  const Name& entry = run.entry();
  if (int error = folder.check_writable()) return failure(Action::create, run.shown(entry + part_suffix(0)), error);
  // Suffixes never get shorter as the index grows: the last part's name is
  // the longest. A pipe's last index is not known; its first part is the
  // one sure to be written.
  const Name longest = entry + part_suffix(last.value_or(0));
  if (int error = folder.check_name_length(longest)) return failure(Action::create, run.shown(longest), error);
  Outcome outcome;
  int error = list_parts(folder, entry, run.case_sensitive(), [&](PartIndex index, const Name& part) {
    if (!outcome.ok()) return;
    // A folder that cannot say how it compares names (Wine, a Samba share
    // of a Linux folder) may keep F.c0001 apart from f.c0001, yet open the
    // one for the other: neither replacing nor removing it is safe, so the
    // split is refused before a byte is written. On a case-blind folder
    // that could not say (FAT, Windows before 10 1803) this refuses a set
    // written under the name in another case; naming it as then resolves it.
    if (!run.case_known() && part != entry + part_suffix(index)) {
      outcome = case_unsure(run.shown(part));
      return;
    }
    FileStatus there = folder.status(part, false);
    if (there.kind == FileStatus::Kind::regular && there.device == source.device && there.inode == source.inode) {
      outcome = part_is_source(run.shown(part), run.shown(entry));
      return;
    }
    platform::Obstacle obstacle = platform::obstacle_to_replacing(folder, part, there);
    // Past the new set's end a name is only removed, but it must go: what
    // keeps it there is told as what it is, an old part that stays.
    const bool past_the_end = last && index > *last;
    using Kind = platform::Obstacle::Kind;
    if (past_the_end && (obstacle.kind == Kind::directory || obstacle.kind == Kind::unreachable))
      outcome = failure(Action::remove_old_part, run.shown(part), obstacle.error);
    else
      outcome = obstacle_refusal(obstacle, run.shown(part), Undone::split);
    if (index > last.value_or(0)) stale.push_back(index);
    // A part with other names keeps its blocks when this one goes.
    if (space && there.kind == FileStatus::Kind::regular && there.links == 1 &&
        there.allocated != FileStatus::kNotKnown)
      space->old_part(index, there.allocated);
    old.any = true;
    if (last && index > 0 && index <= *last) {
      if (old.at.empty()) old.at.resize(*last + 1);
      old.at[index] = true;
    }
  });
  if (error != 0) return failure(Action::read_folder_of, run.shown(entry), error);
  return outcome;
}

// Whether another program holds open an old part the split would replace.
bool old_part_held_open(const Run& run, const OldSet& old) {
  Name part;
  for (PartIndex index = 1; index < old.at.size(); ++index) {
    if (!old.at[index]) continue;
    part.assign(run.entry()).append(part_suffix(index));
    if (run.folder().held_open_elsewhere(part)) return true;
  }
  return false;
}

// Everything one split needs to know, shared by its workers.
struct Split {
  Run& run;
  const Name& name;
  File& source;
  const FileInfo& info;  // the source's, as it was before the first part
  std::uint64_t part_size;
  unsigned permissions;     // the parts' bits, before the umask
  unsigned group;           // the source's, kKeep for a pipe or a device
  unsigned mask;            // the umask
  std::string access_list;  // the source's, empty for none
  // The thread that forces the parts behind the writers, none where it
  // could not be had.
  platform::SyncQueue* syncs = nullptr;
  // A re-split of a file of known size: every new part name is held before
  // the old first part goes, by an old part or by an empty file made for it.
  bool holding = false;
  const OldSet* old = nullptr;
  // Whether part index's name is held by an old part, replaced in one step
  // by a pending part, rather than by the empty file made for it.
  bool replaces_old(PartIndex index) const { return holding && old->holds(index); }

  // The bits a part is created with: none for the group while the group is
  // not yet the source's, as a setgid folder gives new files its own group,
  // and a file opened in that moment would stay open to that group.
  unsigned created_bits() const { return group == platform::kKeep ? permissions : permissions & 0707; }
};

// Gives a new part the source's access list, so that a user the list
// shuts out cannot read the part either, and no list where the source has
// none, not the folder's default one; then the source's group (a setgid
// folder gives its own) and the group bits it was created without. The
// list goes first: it sets permission bits, which it keeps within those
// the part has less the umask (which a folder's default list stood in for
// when the part was made), and the group's come after it.
// Where the medium keeps no permissions (FAT, exFAT, NTFS, SMB, FUSE), a
// part may stay as the mount shows every file, when that is no more open
// than the source.
Outcome give_access(const Split& split, File& part, const Name& part_shown) {
  part.accept_unkept_modes_within(split.permissions);
  if (!part.set_access_list(split.access_list, ~split.mask & 07777))
    return failure(Action::set_permissions, part_shown, part.error());
  if (split.group != platform::kKeep && !part.keep_group(split.group, split.permissions & ~split.mask & 070))
    return failure(Action::set_permissions, part_shown, part.error());
  // The umask may leave the list's mask no rights, and the kernel then
  // passes the list by.
  if (!split.access_list.empty() && !part.keep_list_heeded())
    return failure(Action::set_permissions, part_shown, part.error());
  return {};
}

// One part while it is written: its name as shown, and the file it is
// written into (out), held by this object unless it is the pending first
// part, which the run holds.
struct PartBeingWritten {
  Name name;
  File created;                     // a new file made at the part's name
  platform::PendingFile replacing;  // a pending part that replaces an old one
  File* out = nullptr;
};

// Opens part index for writing into part.out: the pending first part, a
// pending part that replaces an old one, or a new file made at the part's
// name, owned by the run from now on. The reason where it cannot be made.
Outcome open_part(Split& split, PartIndex index, PartBeingWritten& part) {
  part.name = part_name(split.name, index);
  if (index == 0) {
    part.out = &split.run.pending();
    return {};
  }
  File* out = &part.created;
  if (split.holding) {
    const Name entry = split.run.entry() + part_suffix(index);
    if (split.replaces_old(index)) {
      part.replacing = split.run.folder().create_pending(entry, split.created_bits(), true);
      if (!part.replacing) return failure(Action::create, part.name, part.replacing.error());
      out = &part.replacing.file();
    } else {
      // The empty file made for it, which nobody else could remove in a
      // sticky folder; whatever else stands there now is not written to.
      part.created = split.run.folder().open_made(entry);
      FileInfo info;
      if (!part.created || !split.run.is_made(index, part.created) || !part.created.info(info) || info.size != 0)
        return taken_while_split(part.name, split.name);
    }
  } else {
    split.run.will_create();
    part.created = split.run.folder().create_new(split.run.entry() + part_suffix(index), split.created_bits());
    if (!split.run.part_created(index, part.created)) return failure(Action::write, part.name, part.created.error());
    if (!part.created) return failure(Action::create, part.name, part.created.error());
  }
  if (Outcome o = give_access(split, *out, part.name); !o.ok()) return o;
  part.out = out;
  return {};
}

// Ends the writing of a part whose bytes are all in: it is forced to disk
// and, but for the pending first part, it carries where the source came
// from and is closed.
// A set must be whole once its first part has its name, after a power cut
// too: every part is forced, its writing started at once, by the sync
// queue's thread while the writers go on (the split waits for it before
// the first part's name), or by the worker that wrote it where the queue
// takes none. One sync of the whole file system would also wait for every
// other program's data on it. Forcing only the first and the last part,
// where a file system seems to write a file's data before the size that
// covers it, left full-size parts with wrong bytes after a power cut right
// after fini (another program's fsync, then a shutdown, on images of their
// own): on ext4 with dioread_nolock, its default since Linux 5.6 (new
// blocks are unwritten when their size is recorded; 100 MB in 15 MiB
// parts, 1 set in 6 joined to zeros), on ext4 without it (a part that ends
// in a hole gets its length first; 2 rounds in 10), on XFS (a join's
// cloned parts record the size at once; 11 joins in 12 short with zeros)
// and on btrfs (a re-split's old middle parts came back between the new
// ends; 6 rounds in 15).
Outcome finish_part(Split& split, PartIndex index, PartBeingWritten& written, std::uint64_t size) {
  const Name& part = written.name;
  File& out = *written.out;
  std::uint64_t failed_at = 0;
  int error = 0;
  platform::start_writeback_now(out, 0, size);
  if (!split.syncs || !split.syncs->take(out, index)) {
    if (!out.sync()) return failure(Action::write, part, out.error());
  } else if (split.syncs->failed(failed_at, error)) {
    return failure(Action::write, part_name(split.name, failed_at), error);
  }
  if (index == 0) return {};
  split.run.folder().carry_origin_mark(split.run.entry(), out);
  if (split.replaces_old(index)) {
    // Owned before it has the name, so that no way out leaves it there.
    split.run.will_create();
    if (!split.run.part_created(index, out)) return failure(Action::write, part, out.error());
    if (int error = written.replacing.publish_as(split.run.entry() + part_suffix(index)))
      return failure(Action::create, part, error);
    return {};
  }
  if (!out.close()) return failure(Action::write, part, out.error());
  return {};
}

// Copies part index of a file of size bytes whose last part is last,
// adding the bytes copied to done as they go.
Outcome write_part(Split& split, PartIndex index, PartIndex last, std::uint64_t size,
                   std::atomic<std::uint64_t>& done) {
  // The copy checks for an interruption only between data blocks, and a
  // part that lies wholly in a hole has none: one check per part, first.
  if (platform::interrupted()) return interruption();
  PartBeingWritten part;
  if (Outcome o = open_part(split, index, part); !o.ok()) return o;
  const std::uint64_t wanted = index < last ? split.part_size : size - last * split.part_size;
  std::uint64_t counted = 0;
  CopyResult copy = platform::copy_range(split.source, split.info, index * split.part_size, *part.out, 0, wanted,
                                         [&](std::uint64_t copied) {
                                           done += copied - counted;
                                           counted = copied;
                                         });
  if (Outcome o = copy_outcome(copy, wanted, split.name, part.name, changed_while_split(split.name)); !o.ok()) return o;
  return finish_part(split, index, part, wanted);
}

// Parts of a file of known size, several at once, each at its own offset.
Outcome write_sized(Split& split, std::uint64_t size, Progress& progress) {
  const PartIndex last = size / split.part_size;
  std::atomic<PartIndex> next{0};
  std::atomic<PartIndex> reached{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  // An exception cannot leave a worker's thread: the first one is carried
  // to the calling thread, whose callers undo the run and report it.
  std::mutex escaped_lock;
  std::exception_ptr escaped;
  struct Failed {
    PartIndex index = 0;
    Outcome outcome;
  };
  // The medium may take fewer: on FAT through FUSE 15 writers took 46 s for
  // 200 MB, one 3.9 s.
  const platform::Directory& folder = split.run.folder();
  unsigned workers =
      platform::writers_for_medium(platform::workers_for_parts(split.part_size), folder.writers_it_takes(),
                                   folder.on_rotational_disk(), true);
  workers = static_cast<unsigned>(std::min<PartIndex>(workers, last + 1));
  std::vector<Failed> failed(workers);

  platform::run_workers(
      workers,
      [&](unsigned worker) {
        try {
          while (!stop) {
            // The parts are taken in the order 0, last, 1, 2 ...: the two
            // that are forced before the first part's name get theirs while
            // the others are copied, not behind the writeback of all of
            // them (1 GiB in 15 MiB parts: the last part's flush took
            // 0.12-0.19 s at the end, 0.01 s at the start).
            const PartIndex taken = next++;
            if (taken > last) return;
            const PartIndex index = taken == 0 ? 0 : taken == 1 ? last : taken - 1;
            // The progress shows how many parts were started, whichever.
            PartIndex seen = reached.load();
            while (seen < taken && !reached.compare_exchange_weak(seen, taken)) {
            }
            Outcome outcome = write_part(split, index, last, size, done);
            if (!outcome.ok()) {
              failed[worker] = {index, outcome};
              stop = true;
            }
          }
        } catch (...) {
          std::lock_guard<std::mutex> hold(escaped_lock);
          if (!escaped) escaped = std::current_exception();
          stop = true;
        }
      },
      [&] { progress.advance(done.load(), reached.load()); });
  if (escaped) std::rethrow_exception(escaped);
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
    PartBeingWritten part;
    if (Outcome o = open_part(split, index, part); !o.ok()) return o;
    CopyResult copy = platform::copy_bytes(split.source, *part.out, split.part_size,
                                           [&](std::uint64_t copied) { progress.advance(done + copied, index); });
    done += copy.copied;
    last = index;
    // A stream's end may come anywhere: it only ends the set.
    const bool ended = copy.stop == CopyResult::Stop::end_of_source;
    if (!ended) {
      if (Outcome o = copy_outcome(copy, split.part_size, split.name, part.name, changed_while_split(split.name));
          !o.ok())
        return o;
    }
    if (Outcome o = finish_part(split, index, part, copy.copied); !o.ok()) return o;
    if (ended) return {};
  }
}

// Parts past the new last one, left by an earlier split into more parts,
// would be taken in by a join, or make it refuse the set: all of them go,
// behind a gap or not. For a pipe, whose last index was not known when the
// folder was listed, the old parts at and below the last one written are
// the new set's own by now.
Outcome remove_stale_parts(const Run& run, const std::vector<PartIndex>& stale, PartIndex last) {
  for (PartIndex index : stale) {
    if (index <= last) continue;
    const Name part = run.entry() + part_suffix(index);
    int reason = run.folder().remove(part);
    if (reason != 0 && !platform::is_missing_error(reason))
      return failure(Action::remove_old_part, run.shown(part), reason);
  }
  return {};
}

// Holds every name of the new set that the old set does not: an empty file
// made for it (exclusively: a name taken since the look fails the split
// here, the old set whole), owned by the run and closed. Then nobody can
// take one while the split writes (in a sticky folder; where others may
// remove what is there, nothing can hold a name), which would otherwise
// make it fail with the old set gone. One creation per name, as the part
// would have been created anyway; a split into an empty folder holds none.
Outcome hold_names(Split& split, PartIndex last) {
  Run& run = split.run;
  Name entry;
  for (PartIndex index = 1; index <= last; ++index) {
    if (split.old->holds(index)) continue;
    if (platform::interrupted()) return interruption();
    entry.assign(run.entry()).append(part_suffix(index));
    run.will_create();
    File held = run.folder().create_exclusive(entry, split.created_bits());
    if (!run.part_created(index, held)) return failure(Action::write, run.shown(entry), held.error());
    if (!held) {
      int error = held.error();
      if (platform::is_exists_error(error) && run.folder().status(entry, false).kind == FileStatus::Kind::directory)
        error = platform::directory_error();
      return failure(Action::create, run.shown(entry), error);
    }
    if (!held.close()) return failure(Action::write, run.shown(entry), held.error());
  }
  return {};
}

// The old first part is locked: a join of the old set holds it, and would
// read the parts this split writes.
Outcome lock_old_first_part(Run& run) { return run.lock_if_there(run.entry() + part_suffix(0)); }

// The new first part, made pending: no name shows it until the commit, so
// that until then no set of this name can be joined. One that cannot be
// made (a full disk, too many open files) leaves the old set whole. From
// now on the run owns the parts it creates.
Outcome make_pending_first_part(Run& run, const Split& split) {
  const Name first_entry = run.entry() + part_suffix(0);
  if (Outcome o = run.make_pending(first_entry, split.created_bits()); !o.ok()) return o;
  if (Outcome o = give_access(split, run.pending(), run.shown(first_entry)); !o.ok()) return o;
  run.own_parts_of(run.entry());
  return {};
}

// A second part, when the set is sure to have one, that would find no file
// left to open would fail the split with the old set gone: the one file it
// needs at the least (its own; the writeback's copy of its handle is given
// up where none is left) is had first, into spare, as a copy of the pending
// part's handle, and held through the removal of the old first part, then
// let go for the part. The run's own threads open nothing in that moment; a
// library that did would take it first. A pipe's second part is not sure:
// a pipe may end within the first.
Outcome hold_spare_handle(Run& run, bool second_part, File& spare) {
  if (second_part) {
    spare = run.pending().duplicate();
    if (!spare) return failure(Action::create, run.shown(run.entry() + part_suffix(1)), spare.error());
  }
  return {};
}

// The old first part goes before anything is written, so that no set of
// this name can be joined until the new one takes its name.
Outcome remove_old_first_part(Run& run) {
  const Name first_entry = run.entry() + part_suffix(0);
  // An old first part that cannot be looked at now is not left in place:
  // the new one is never renamed over a first part at the commit.
  const FileStatus old_first = run.folder().status(first_entry, false);
  if (old_first.kind == FileStatus::Kind::unreachable)
    return failure(Action::remove_old_part, run.shown(first_entry), old_first.error);
  if (old_first.kind != FileStatus::Kind::missing) {
    if (int error = run.folder().remove(first_entry))
      return failure(Action::remove_old_part, run.shown(first_entry), error);
  }
  return {};
}

// Writes every part; the last index written goes into written.
Outcome write_parts(Split& split, const FileInfo& before, Progress& progress, PartIndex& written) {
  // A regular file is cut by its size; one that reports none (procfs) is
  // read to its end like a pipe.
  const bool sized = before.regular && before.size > 0;
  progress.start(sized ? before.size : 0, sized ? last_part_index(before.size, split.part_size) + 1 : 0);
  Outcome outcome;
  if (sized) {
    outcome = write_sized(split, before.size, progress);
    written = before.size / split.part_size;
  } else {
    outcome = write_streamed(split, progress, written);
  }
  // Every part the queue took is on the disk before the set can be named.
  std::uint64_t failed_at = 0;
  int error = 0;
  if (outcome.ok() && split.syncs && !split.syncs->finish(failed_at, error))
    outcome = failure(Action::write, part_name(split.name, failed_at), error);
  progress.finish();
  return outcome;
}

}  // namespace

Outcome open_refusal(const Name& name) {
  Directory folder = Directory::of(name);
  if (!folder) return failure(Action::open, name, folder.error());
  const Name entry = platform::file_name_of(name);
  if (folder.status(entry, true).kind == FileStatus::Kind::other) return {};
  File source = folder.open_for_reading(entry, true);
  if (!source) return open_failure(name, source.error(), Undone::split);
  return {};
}

namespace {

// Two runs on one set at once would write one set with two sizes, and the
// undo of one would remove the parts of the other: the set's name is locked,
// and the source with it. What the source is goes into before.
Outcome lock_set_and_source(Run& run, const Name& name, File& source, FileInfo& before) {
  if (Outcome o = run.lock_set(run.entry(), name); !o.ok()) return o;
  if (!source.info(before)) return failure(Action::read, name, source.error());
  // The source is held exclusively, though it is only read: where the name
  // lock is not seen (two network namespaces, a sandbox without abstract
  // sockets, both on one folder), this lock is what keeps a second split
  // of the same file out, which would otherwise take the first one's parts
  // for an old set's and remove them. It also keeps out a join that would
  // replace the file (one whose base name is another name of it). The cost:
  // anyone who can read the file can take a lock on it (flock), even a
  // shared one, and make its split say busy. A join never replaces a
  // device, a FIFO or a socket, so on those the lock is not taken: a run
  // that holds /dev/null cannot hold up a split of it. What remains: two
  // splits of one device into one folder from two network namespaces at
  // once are kept apart by nothing.
  if (before.regular) {
    if (Outcome o = run.lock(source, name, platform::LockKind::exclusive); !o.ok()) return o;
  }
  return {};
}

// What the checks before the first byte find, for the steps after them.
struct Plan {
  std::optional<PartIndex> last;  // the new set's last index; nothing for a pipe
  bool shared_sticky = false;     // a sticky folder that others may write to
  std::vector<PartIndex> stale;   // old parts past the new set's end
  OldSet old;
  unsigned permissions = 0;  // the parts' bits, before the umask
  std::string access_list;   // the source's, empty for none
};

// Names are held only in a sticky folder that others may write to (by
// its bits: an access list that lets them is not looked at). Elsewhere
// either nobody else may make a file there, or whoever may can remove one
// as well, and holding would only cost time: a re-split of 65,537 parts
// on ext4 takes 2.2 s plain, 3.3 s held.
// Windows has no sticky folders. folder is the run's folder's own status.
bool in_shared_sticky_folder(const FileStatus& folder) {
  return folder.kind == FileStatus::Kind::directory && (folder.permissions & 01000) &&
         (folder.owner != platform::current_user() || (folder.permissions & 022) != 0);
}

// A split bound to meet a full disk is refused before the old first part
// goes. Whether the copies share the source's blocks costs a clone of one
// block to learn: asked only when the parts would not fit otherwise.
Outcome check_room(Run& run, const Name& name, const File& source, SplitSpace& space, platform::FreeSpace& free_space,
                   const Plan& plan) {
  std::uint64_t needed = space.needed();
  if (too_little(free_space, needed) && run.folder().shares_blocks_of(source)) {
    space.shares_blocks();
    needed = space.needed();
  }
  // A split of this file killed outright may have left its first part
  // under a temporary name: it goes, and the room is asked again.
  if (too_little(free_space, needed) && run.remove_abandoned()) run.folder().free_space(free_space);
  // Where the split fits only in the old parts' space, none may be held
  // open by another program (a viewer, a backup): its blocks would come
  // back only when that one closes it, and the split would meet a full
  // disk with the old set gone. Asked only then, an open a part. A race
  // remains: a part opened after this look.
  if (!too_little(free_space, needed) && too_little(free_space, space.needed_beside_old_parts()) &&
      old_part_held_open(run, plan.old))
    needed = space.needed_beside_old_parts();
  if (too_little(free_space, needed)) return no_room(name, needed, free_space.available, Undone::split);
  // Where the number of inodes is fixed (ext4), a set of many small parts
  // can want more than are left: one a part, less those of the old parts
  // the new ones replace (given back at once there), and room for the
  // run's own files and the parts written while their old ones stand.
  if (free_space.files != platform::FreeSpace::kUnlimited) {
    constexpr std::uint64_t kRunsOwnFiles = 2 + 16;  // the undo's record, the pending first part, the writers
    const auto replaced = static_cast<std::uint64_t>(std::count(plan.old.at.begin(), plan.old.at.end(), true));
    const std::uint64_t files = *plan.last + 1 - replaced + kRunsOwnFiles;
    if (files > free_space.files) return no_inodes(name, files, free_space.files);
  }
  return {};
}

// Everything that can be checked before a byte is written: the part names,
// the limit of file size, the space and the inodes, the source's access
// list and how its parts must be stored. A split bound to fail changes
// nothing.
Outcome check_before_writing(Run& run, const Name& name, File& source, const FileInfo& before, std::uint64_t part_size,
                             Plan& plan) {
  if (before.regular) plan.last = last_part_index(before.size, part_size);
  // A pipe's length is not known: its re-split holds no name ahead.
  const FileStatus folder = run.folder().own_status();
  plan.shared_sticky = in_shared_sticky_folder(folder);
  // The space the parts take is reckoned for a file of known size; a
  // pipe's parts meet a full disk, if they do, in the write.
  platform::FreeSpace free_space;
  std::optional<SplitSpace> space;
  if (before.regular && before.size > 0 && run.folder().free_space(free_space)) {
    // Holes are counted out only where the parts keep them: a source on
    // the folder's own file system, which sees and keeps holes (FAT and
    // exFAT allocate them; some FUSE file systems show none, and the copy
    // then writes every zero).
    const bool holes_kept = before.allocated < before.size && free_space.keeps_holes && folder.device == before.device;
    space.emplace(free_space, before.size, holes_kept ? before.allocated : before.size, part_size);
  }
  // Where names are held, an old part goes only once its new one is
  // written, and several are written at once: its space is not counted
  // as coming back.
  SplitSpace* counts_old_parts = space && !plan.shared_sticky ? &*space : nullptr;
  if (Outcome o = check_part_names(run, before, plan.last, plan.stale, plan.old, counts_old_parts); !o.ok()) return o;
  // The largest part is the first, min(part size, source size): one the
  // limit of file size cannot take fails the split for sure, and is told
  // as its write would tell it before the old set is touched. A pipe's
  // size is not known: it may end in time, and meets the limit, if it
  // does, in the write.
  if (before.regular && before.size > 0)
    if (int error = platform::size_refused(std::min(part_size, before.size)))
      return failure(Action::write, run.shown(run.entry() + part_suffix(0)), error);
  if (space)
    if (Outcome o = check_room(run, name, source, *space, free_space, plan); !o.ok()) return o;
  // Parts take the source's permission bits (less the umask), so a private
  // file's parts are private too; a pipe's or a device's say nothing of the
  // bytes, so those parts get the default. They take the source's group
  // where the process may give it, else they give their group nothing.
  plan.permissions = before.regular ? before.permissions & 0777 : 0666;
  // The source's access list goes onto every part; one that cannot be read
  // is not taken for none, which could open the parts to a user it shuts out.
  if (before.regular && !source.access_list(plan.access_list)) return failure(Action::read, name, source.error());
  // So do its encryption and compression, which only a part's creation
  // can give: a volume that cannot encrypt refuses the split now.
  if (int error = run.folder().carry_storage(plan.access_list)) return storage_refusal(name, error, Undone::split);
  return {};
}

// The source read again once every part is written: a file changed in
// the meantime may have given parts of two versions.
Outcome look_at_source_again(const Name& name, const File& source, const FileInfo& before) {
  FileInfo after;
  if (before.regular && (!source.info(after) || !platform::unchanged(before, after))) return changed_while_split(name);
  return {};
}

// The parts' data is on disk by now (finish_part); their entries go too,
// before the first part's name can show the set.
Outcome make_entries_durable(const Run& run) {
  if (int error = run.folder().sync_entries())
    return failure(Action::write, run.shown(run.entry() + part_suffix(0)), error);
  return {};
}

}  // namespace

// The split's steps, in their order. The set's name is locked first, so
// that no other run races this one on it, and everything that can be
// checked is, before a byte is written. The new first part is made pending
// and the handle the second part needs is had before the old first part
// goes, so that a run that fails there leaves the old set whole; from that
// removal on, no set of this name can be joined. Then the parts are
// written, the source looked at again, the stale parts removed, and data
// and entries made durable before the commit's atomic rename gives the
// first part its name: only then is there a set to join, whole after a
// crash too.
Outcome split_file(const Name& name, std::uint64_t part_size, Progress& progress) {
  Run run(name, Undone::split);
  run.report_undo_to(progress);
  if (!run.opened().ok()) return run.opened();
  File source = run.folder().open_for_reading(run.entry());
  if (!source) return open_failure(name, source.error(), Undone::split);
  FileInfo before;
  if (Outcome o = lock_set_and_source(run, name, source, before); !o.ok()) return o;
  Plan plan;
  if (Outcome o = check_before_writing(run, name, source, before, part_size, plan); !o.ok()) return o;
  Split split{run,
              name,
              source,
              before,
              part_size,
              plan.permissions,
              before.regular ? before.group : platform::kKeep,
              platform::creation_mask(),
              plan.access_list};
  split.holding = plan.old.any && plan.last.has_value() && plan.shared_sticky;
  // Ended before the run is settled (below).
  std::optional<platform::SyncQueue> syncs;
  split.syncs = &syncs.emplace();
  split.old = &plan.old;

  if (Outcome o = lock_old_first_part(run); !o.ok()) return o;
  if (Outcome o = make_pending_first_part(run, split); !o.ok()) return o;
  if (split.holding)
    if (Outcome o = hold_names(split, *plan.last); !o.ok()) return o;
  File spare;
  // Asked of the source's status, not of plan.last: GCC tests an empty
  // optional's value before its flag, which memcheck takes for a jump on an
  // uninitialised value.
  const bool second_part = before.regular && last_part_index(before.size, part_size) > 0;
  if (Outcome o = hold_spare_handle(run, second_part, spare); !o.ok()) return o;
  if (Outcome o = remove_old_first_part(run); !o.ok()) return o;
  spare = File();  // let go for the second part

  PartIndex written = 0;
  Outcome wrote = write_parts(split, before, progress, written);
  // The queue's second handles of the parts go before an undo removes them.
  split.syncs = nullptr;
  syncs.reset();
  if (Outcome o = run.settle(wrote); !o.ok()) return o;
  if (Outcome o = look_at_source_again(name, source, before); !o.ok()) return o;
  if (Outcome o = remove_stale_parts(run, plan.stale, written); !o.ok()) return o;
  run.folder().carry_origin_mark(run.entry(), run.pending());
  if (Outcome o = make_entries_durable(run); !o.ok()) return o;
  // The old first part went before the first byte: a first part there now
  // is another run's (one the name lock did not see), whose set this one
  // must not make its own. It stays, and this run's parts go.
  const Outcome taken = taken_while_split(run.shown(run.entry() + part_suffix(0)), name);
  return run.commit(&taken);
}

}  // namespace parts
