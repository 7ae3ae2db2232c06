#include "parts/joiner.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "parts/menu_sizes.h"
#include "parts/messages.h"
#include "parts/part_listing.h"
#include "parts/read_ahead.h"
#include "parts/run.h"
#include "parts/space.h"
#include "platform/console.h"
#include "platform/copy.h"
#include "platform/files.h"
#include "platform/origin_mark.h"
#include "platform/signals.h"

namespace parts {
namespace {

using platform::CopyResult;
using platform::Directory;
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
  File last_part;               // open, when it is not the first
  // The access lists of the two ends (File::access_list), read before the
  // result is made, as they say how it is stored.
  std::string first_list, last_list;
  std::uint64_t total() const { return part_size * last + last_size; }
};

// The set of base_entry in the run's folder, measured from one listing and
// the two ends; each end is looked at once, through its open handle.
Outcome measure_set(const Run& run, const Name& base_entry, const FileInfo& first, SetShape& shape) {
  // One listing gives the count and the highest index; as each index has one
  // spelling, the set has no gap exactly when they agree. Nothing is kept
  // per part, so the memory stays flat at any count.
  const Directory& folder = run.folder();
  PartIndex count = 0;
  PartIndex highest = 0;
  int error = list_parts(folder, base_entry, run.case_sensitive(), [&](PartIndex index, const Name&) {
    ++count;
    if (index > highest) highest = index;
  });
  if (error != 0) return failure(Action::read_folder_of, run.shown(base_entry), error);
  if (count != highest + 1) {
    for (PartIndex index = 1; index < highest; ++index)
      if (folder.status(base_entry + part_suffix(index), false).kind == FileStatus::Kind::missing)
        return incomplete(run.shown(base_entry + part_suffix(index)));
  }
  shape.last = highest;
  shape.part_size = first.size;
  shape.last_size = first.size;
  // A split writes a part after every full one, an empty one included, so
  // a first part of a menu size standing alone has lost the rest of its
  // set. A lone first part of any other size may be a whole set.
  if (highest == 0 && (first.size == kSize144 || first.size == kSize15))
    return incomplete(run.shown(base_entry + part_suffix(1)));
  if (highest == 0) return {};
  const Name last_entry = base_entry + part_suffix(highest);
  const Name last_name = run.shown(last_entry);
  shape.last_part = folder.open_for_reading(last_entry, true);
  if (!shape.last_part) return open_failure(last_name, shape.last_part.error(), Undone::joined);
  FileInfo last;
  if (!shape.last_part.info(last)) return failure(Action::read, last_name, shape.last_part.error());
  if (!last.regular) return not_regular(last_name);
  // A split ends with a part shorter than the others, maybe empty: a last
  // part as large as the first means the parts after it are gone.
  if (last.size > first.size) return damaged(last_name, last.size, first.size);
  if (last.size == first.size) return incomplete(run.shown(base_entry + part_suffix(highest + 1)));
  shape.last_size = last.size;
  return {};
}

// Who may read all of a set: the permission bits every part has, and
// whether the owner and group of the file a join replaces could read every
// part, by its bits and its access list. Only then may the result be
// theirs: an owner can always read her own file (the list's user entry
// for her gives way to its owner's), and a private part must not become
// hers that way.
struct Readers {
  unsigned allowed = 07777;
  unsigned owner = platform::kKeep, group = platform::kKeep;
  bool owner_reads_all = true, group_reads_all = true;
  unsigned parts_group = platform::kKeep;  // the group of every part, kKeep when they differ: then no group reads all
  std::string access_list;                 // the list every part has, empty for none
  bool lists_differ = false;               // some parts have another list than others
  bool first = true;

  void add(const platform::FileInfo& part, const std::string& list) {
    if (first)
      access_list = list;
    else if (list != access_list)
      lists_differ = true;
    allowed &= part.permissions;
    parts_group = first || part.group == parts_group ? part.group : platform::kKeep;
    first = false;
    owner_reads_all = owner_reads_all && platform::user_reads(part, list, owner);
    group_reads_all = group_reads_all && platform::group_reads(part, list, group);
  }
};

// Copies every part to its place in out, checking each part's size through
// its open handle before its copy and its status after it, and learns who
// may read them all and the strictest mark of origin among them.
// Each part's bytes start for the disk once copied, so that the sync at the
// end waits for the last few.
Outcome copy_parts(const Run& run, const Name& base_entry, File& first, SetShape& shape, File& out, Readers& readers,
                   platform::OriginMarks& marks, Progress& progress) {
  std::uint64_t done = 0;
  const Directory& folder = run.folder();
  // The parts between the ends are opened ahead of the copy.
  std::optional<PartReadAhead> ahead;
  if (shape.last >= 2)
    ahead.emplace(1, shape.last - 1, shape.part_size, [&folder, &base_entry](PartIndex index) {
      return folder.open_for_reading(base_entry + part_suffix(index), true);
    });
  // Each part is read a block ahead of its writing, on a thread of its own.
  platform::OverlappedReads reads;
  const Name base = run.shown(base_entry);
  for (PartIndex index = 0; index <= shape.last; ++index) {
    // The copy checks for an interruption only between data blocks, and a
    // part that is all hole has none: one check per part, a flag load.
    if (platform::interrupted()) return interruption();
    const Name part = run.shown(base_entry + part_suffix(index));
    // Each part is let go of once it is copied.
    File opened;
    if (index != 0 && index == shape.last) {
      opened = std::move(shape.last_part);
    } else if (index != 0) {
      opened = ahead->take(index);
      if (!opened) return open_failure(part, opened.error(), Undone::joined);
    }
    File& in = index == 0 ? first : opened;
    // The status its open read, where it kept one: a change since shows
    // in the look after the copy as well as one during it.
    FileInfo info;
    if (!in.kept_info(info) && !in.info(info)) return failure(Action::read, part, in.error());
    const std::uint64_t wanted = index < shape.last ? shape.part_size : shape.last_size;
    if (!info.regular) return not_regular(part);
    if (info.size != wanted) return damaged(part, info.size, shape.part_size);
    std::string list = index == 0 ? shape.first_list : index == shape.last ? shape.last_list : std::string();
    if (index != 0 && index != shape.last && !in.access_list(list)) return failure(Action::read, part, in.error());
    // An encrypted part among plain ends: its bytes stay off the plain result.
    if (!out.stored_like(list)) return failure(Action::read, part, out.error());
    readers.add(info, list);
    marks.add(part);
    CopyResult copy = platform::copy_range(in, info, 0, out, index * shape.part_size, wanted, reads,
                                           [&](std::uint64_t copied) { progress.advance(done + copied, index); });
    done += copy.copied;
    if (Outcome o = copy_outcome(copy, wanted, part, base, changed_while_joined(part)); !o.ok()) return o;
    // A part rewritten in place or grown while it was copied keeps its
    // size or reads on to the limit: only its status, looked at once more
    // through its handle, tells (one status call per part, so that a set of
    // 262,144 parts costs that many calls more). Races remain: a change
    // after this look and before the result takes its name is not seen (the
    // result holds the part as it was read; only a lock every writer
    // honoured could close that, and POSIX has none); and a write in the
    // same tick of the clock the file system stamps times with as the part's
    // last change before the first look leaves the times as they were (that
    // clock steps by a few milliseconds, so only a part written in the
    // instant before the join reached it).
    FileInfo after;
    if (!in.info(after)) return failure(Action::read, part, in.error());
    if (!platform::unchanged(info, after)) return changed_while_joined(part);
    platform::start_writeback_now(out, index * shape.part_size, wanted);
  }
  return {};
}

// Gives the finished file the permissions it must have. A replaced file
// keeps its owner and group (where the process may, and where they could
// read every part) and its mode without setuid, setgid and sticky, narrowed
// to what every part allows; a new file gets the bits every part has. Where
// the replaced file's group is not given, the parts' group is, or none: a
// setgid folder would give its own. The result is forced to disk before it
// is named, a new file as much as one that replaces another, so that a
// crash cannot leave neither the old nor the new one, nor a new one of its
// full size with wrong bytes (as ext4 with dioread_nolock and XFS, where
// some parts were cloned, left it; see finish_part in the splitter). The
// new file was made readable by its owner alone while it was written; its
// bits are set last.
Outcome finish_join(const Name& base, const platform::OriginMarks& marks, File& out, std::uint64_t total,
                    const Readers& readers, const FileStatus& replaced) {
  FileInfo written;
  bool ok = out.info(written);
  if (ok && written.size != total) ok = out.set_length(total);
  if (!ok) return failure(Action::write, base, out.error());
  // Where the medium keeps no permissions (FAT, exFAT, NTFS, SMB, FUSE), the
  // result may stay as the mount shows every file, when that is no more
  // open than every part.
  out.accept_unkept_modes_within(readers.allowed);
  const bool replacing = replaced.kind == FileStatus::Kind::regular;
  if (replacing) {
    FileInfo kept;
    kept.permissions = replaced.permissions & 0777 & readers.allowed;
    kept.owner = readers.owner_reads_all ? replaced.owner : platform::kKeep;
    kept.group = readers.owner_reads_all && readers.group_reads_all ? replaced.group : platform::kKeep;
    ok =
        out.take_ownership_of(kept) && out.keep_group(kept.group != platform::kKeep ? kept.group : readers.parts_group);
  } else {
    ok =
        out.set_permissions(readers.allowed & 0777 & ~platform::creation_mask()) && out.keep_group(readers.parts_group);
  }
  // The parts' common access list is the result's, and none where they
  // have none, not the folder's default one; where they differ, no list
  // says who may read them all, and only the owner keeps any bits, which no
  // list entry could have narrowed. Set last, the list keeps the bits it
  // finds (set above, the umask already taken off) and can only narrow them.
  if (ok && readers.lists_differ)
    ok = out.set_access_list({}) && out.narrow_permissions(0700);
  else if (ok)
    ok = out.set_access_list(readers.access_list) && (readers.access_list.empty() || out.keep_list_heeded());
  if (!ok) return failure(Action::set_permissions, base, out.error());
  if (!out.sync()) return failure(Action::write, base, out.error());
  marks.carry_to(out);
  return {};
}

// The space the result takes, reckoned part by part: what each part holds
// (holes left out) and whether the result shares its blocks. One look at
// each part, only when the plain reckoning does not fit.
std::uint64_t space_by_parts(const Run& run, const Name& base_entry, const File& first, const FileInfo& first_info,
                             const SetShape& shape, const platform::FreeSpace& free_space) {
  JoinSpace space(free_space, shape.part_size);
  const bool shares = run.folder().shares_blocks_of(first);
  // Holes are counted out only where the result keeps them: parts on the
  // folder's own file system, which sees and keeps holes (FAT and exFAT
  // allocate them; some FUSE file systems show none, and the copy then
  // writes every zero).
  const bool holes_kept = free_space.keeps_holes && run.folder().own_status().device == first_info.device;
  for (PartIndex index = 0; index <= shape.last; ++index) {
    const std::uint64_t wanted = index < shape.last ? shape.part_size : shape.last_size;
    if (index == 0) {
      space.part(wanted, holes_kept ? first_info.allocated : wanted, shares);
      continue;
    }
    // A link is not looked through (it may be another user's): its part
    // counts whole, and as sharing nothing.
    const FileStatus part = run.folder().status(base_entry + part_suffix(index), false);
    const bool known = part.kind == FileStatus::Kind::regular && part.allocated != FileStatus::kNotKnown;
    space.part(wanted, known && holes_kept ? part.allocated : wanted,
               known && shares && part.device == first_info.device);
  }
  return space.needed();
}

// What stands at the base name, checked before a byte is written, into
// replaced: a device, a FIFO or a socket is no file to replace (turned into
// a regular file, /dev/null would break the machine), nor a folder, a file
// that cannot be replaced, or one that a split holds by another name than
// its set's.
Outcome check_base(Run& run, const Name& base_entry, const FileInfo& first_info, FileStatus& replaced) {
  const Name base = run.shown(base_entry);
  replaced = run.folder().status(base_entry, false);
  if (replaced.kind == FileStatus::Kind::other) return not_regular(base);
  platform::Obstacle obstacle = platform::obstacle_to_replacing(run.folder(), base_entry, replaced);
  if (Outcome o = obstacle_refusal(obstacle, base, Undone::joined); !o.ok()) return o;
  if (int error = run.folder().check_writable()) return failure(Action::create, base, error);
  // A base name that is another name of the first part (ln f.c00 f) is
  // that file, already held shared: an exclusive lock on it through a
  // second handle would meet the run's own and take it for another run's.
  // The rename replaces only the name, and the first part keeps its bytes
  // under its own, so a split reading it by any name loses nothing.
  if (replaced.kind == FileStatus::Kind::regular && replaced.device == first_info.device &&
      replaced.inode == first_info.inode)
    return {};
  return run.lock_if_there(base_entry);
}

// The last look at the base name, just before the result takes it: what
// stood there at the start must still be there (the same file), and where
// nothing stood nothing may stand now. A FIFO, a device or another file put
// there during the join would otherwise be replaced by the rename. Where a
// file stood, one instant remains between this look and the rename, in
// which a file put there is still replaced: no call names a file over
// another on a condition of which file it is. Where nothing stood, the
// naming refuses a taken name by itself (join_parts).
Outcome recheck_base(const Run& run, const Name& base_entry, const FileStatus& replaced) {
  const Name base = run.shown(base_entry);
  const FileStatus now = run.folder().status(base_entry, false);
  if (now.kind == FileStatus::Kind::unreachable) return failure(Action::replace, base, now.error);
  if (now.kind == FileStatus::Kind::other) return not_regular(base);
  if (now.kind != replaced.kind) return base_changed(base);
  if (now.kind == FileStatus::Kind::regular && (now.device != replaced.device || now.inode != replaced.inode))
    return base_changed(base);
  return {};
}

// Two joins of one set at once would race for the base name, and a split
// of the base file would rewrite the set under this join's feet: both
// lock the set's name. What the first part is goes into first_info.
Outcome lock_set_and_first_part(Run& run, const Name& base_entry, const Name& first_part, File& first,
                                FileInfo& first_info) {
  if (Outcome o = run.lock_set(base_entry, first_part); !o.ok()) return o;
  // The first part is only read: shared, so that another join of this set,
  // which the name lock may not see (another network namespace), reads it
  // too and writes a result of its own; a split that would rewrite this set
  // or splits this file holds it exclusively and is kept out, as it keeps
  // this join out.
  if (Outcome o = run.lock(first, first_part, platform::LockKind::shared); !o.ok()) return o;
  if (!first.info(first_info)) return failure(Action::read, first_part, first.error());
  if (!first_info.regular) return not_regular(first_part);
  return {};
}

// A joined file the limit of file size cannot take is refused before a
// byte is copied, as the split refuses such a part.
Outcome check_room(Run& run, const Name& base, const Name& base_entry, const File& first, const FileInfo& first_info,
                   const SetShape& shape) {
  if (int error = platform::size_refused(shape.total())) return failure(Action::write, base, error);
  // So is one bound to meet a full disk. The file it replaces gives its
  // space back only when the result takes its name: it is not counted.
  platform::FreeSpace free_space;
  if (run.folder().free_space(free_space)) {
    std::uint64_t needed = join_space(free_space, shape.total());
    if (too_little(free_space, needed))
      needed = std::min(needed, space_by_parts(run, base_entry, first, first_info, shape, free_space));
    // A join of this set killed outright may have left its result under a
    // temporary name, a whole stick's worth: it goes, and the room is
    // asked again.
    if (too_little(free_space, needed) && run.remove_abandoned()) run.folder().free_space(free_space);
    if (too_little(free_space, needed)) return no_room(base, needed, free_space.available, Undone::joined);
  }
  return {};
}

// A first part cut on a copy sets the part size of the whole set, and the
// set joins without a complaint, each full part short by the same bytes:
// only the size gives it away, and the size may be a sound choice.
void warn_of_a_cut_first_part(const Name& first_part, const Name& base, const SetShape& shape) {
  if (shape.last > 0) {
    if (std::string warning = cut_warning(first_part, base, shape.part_size); !warning.empty())
      platform::write_error(warning + "\n");
  }
}

// The result is stored as privately as the parts at its ends (encrypted
// where one is), which only its creation can give: a set cut from an
// encrypted file has every part encrypted, and a volume that cannot
// encrypt refuses the join now. A middle part encrypted between plain
// ends is refused before its bytes are copied.
Outcome carry_storage_of_the_ends(Run& run, const Name& base_entry, File& first, SetShape& shape) {
  const Name first_name = run.shown(base_entry + part_suffix(0));
  if (!first.access_list(shape.first_list)) return failure(Action::read, first_name, first.error());
  if (int error = run.folder().carry_storage(shape.first_list))
    return storage_refusal(first_name, error, Undone::joined);
  if (shape.last > 0) {
    const Name last_name = run.shown(base_entry + part_suffix(shape.last));
    if (!shape.last_part.access_list(shape.last_list)) return failure(Action::read, last_name, shape.last_part.error());
    if (int error = run.folder().carry_storage(shape.last_list))
      return storage_refusal(last_name, error, Undone::joined);
  }
  return {};
}

// Every part copied into the pending result, with the progress shown;
// readers and marks learn who may read the parts and where they came from.
Outcome write_result(Run& run, const Name& base_entry, File& first, SetShape& shape, const FileStatus& replaced,
                     Readers& readers, platform::OriginMarks& marks, Progress& progress) {
  progress.start(shape.total(), shape.last + 1);
  readers.owner = replaced.owner;
  readers.group = replaced.group;
  Outcome outcome = copy_parts(run, base_entry, first, shape, run.pending(), readers, marks, progress);
  progress.finish();
  return outcome;
}

// Where nothing stood, nothing is replaced: the naming itself fails on a
// name taken after the last look, and that is a change like any other.
Outcome commit_join(Run& run, const Name& base, const FileStatus& replaced) {
  if (replaced.kind == FileStatus::Kind::missing) {
    const Outcome taken = base_changed(base);
    return run.commit(&taken);
  }
  return run.commit();
}

}  // namespace

// The join's steps, in their order. The set's name is locked and the first
// part held shared first, so that no split rewrites the set under the join
// (a race the lock closes), and everything that can be checked is, before a
// byte is written. The result is written pending, under no name, then given
// its permissions and made durable, and the base name looked at once more,
// before the commit's atomic rename names it: a joined file under its final
// name is whole, after a crash too.
Outcome join_parts(const Name& first_part, Progress& progress) {
  const Name base = base_name(first_part);
  if (platform::file_name_of(base).empty()) return no_base_name(first_part);
  Run run(first_part, Undone::joined);
  run.report_undo_to(progress);
  if (!run.opened().ok()) return run.opened();
  const Name base_entry = platform::file_name_of(base);
  File first = run.folder().open_for_reading(run.entry(), true);
  if (!first) return open_failure(first_part, first.error(), Undone::joined);
  FileInfo first_info;
  if (Outcome o = lock_set_and_first_part(run, base_entry, first_part, first, first_info); !o.ok()) return o;
  SetShape shape;
  if (Outcome o = measure_set(run, base_entry, first_info, shape); !o.ok()) return o;
  FileStatus replaced;
  if (Outcome o = check_base(run, base_entry, first_info, replaced); !o.ok()) return o;
  if (Outcome o = check_room(run, base, base_entry, first, first_info, shape); !o.ok()) return o;
  warn_of_a_cut_first_part(first_part, base, shape);
  if (Outcome o = carry_storage_of_the_ends(run, base_entry, first, shape); !o.ok()) return o;
  // Readable by its owner alone while it is written: where it has a name
  // (no unnamed files), another user could open it now and read on as later,
  // more private parts come in; its own bits are given at the end.
  if (Outcome o = run.make_pending(base_entry, first_info.permissions & 0600); !o.ok()) return o;
  Readers readers;
  platform::OriginMarks marks;
  Outcome wrote = write_result(run, base_entry, first, shape, replaced, readers, marks, progress);
  if (Outcome o = run.settle(wrote); !o.ok()) return o;
  if (Outcome o = finish_join(base, marks, run.pending(), shape.total(), readers, replaced); !o.ok()) return o;
  if (Outcome o = recheck_base(run, base_entry, replaced); !o.ok()) return o;
  return commit_join(run, base, replaced);
}

}  // namespace parts
