#include "parts/run.h"

#include <algorithm>

#include "platform/folder_case.h"
#include "platform/signals.h"

namespace parts {
namespace {

// Runs a report of the undo's progress: one that fails (no memory left for
// its line) must not stop the undo, which runs in a destructor.
template <typename Report>
void quietly(Report report) noexcept {
  try {
    report();
  } catch (...) {
  }
}

}  // namespace

Run::Run(const Name& name, Undone undone)
    : undone_(undone), directory_(platform::directory_of(name)), entry_(platform::file_name_of(name)) {
  platform::catch_interruptions();
  // Opened once: a folder renamed or swapped for a link meanwhile changes
  // nothing of where the run's files go.
  folder_ = platform::Directory::open(directory_);
  if (!folder_) {
    opened_ = failure(Action::open, name, folder_.error());
    return;
  }
  folder_case_ = folder_.folder_case();
}

Run::~Run() {
  // The pending output goes before the parts: Windows ends a process whose
  // window was closed five seconds after it asked, which the removal of
  // thousands of parts from a slow stick outlasts, and what it leaves then
  // must not be a set that can be joined.
  if (!committed_) {
    // The pending output counts as one of the files the run made.
    // Pending, not open: a rename that failed leaves it closed, and still
    // under its temporary name.
    const bool pending = pending_.is_pending();
    interruptions_at_undo_ = platform::interruptions();
    quietly([&] { undo_progress_->start_undo(made_.size() + recorded_ + notes_held_ + (pending ? 1 : 0)); });
    if (pending && pending_.discard()) removed_one();
    undo();
    quietly([&] { undo_progress_->finish_undo(removed_); });
  }
  held_.clear();
  platform::release_interruptions();
}

void Run::remove_if_made(PartIndex index, bool known, std::uint64_t device, std::uint64_t inode,
                         std::uint64_t birth) {
  part_name_.assign(set_entry_);
  part_name_.append(part_suffix(index));
  platform::FileStatus there = folder_.status(part_name_, false);
  // The inode number with the birth time: a file put at the name since,
  // which ext4 may give the very number of the removed part, stays. What
  // remains is the moment between this look and the removal.
  if (there.kind == platform::FileStatus::Kind::regular &&
      (!known || (there.device == device && there.inode == inode && there.birth == birth)) &&
      folder_.remove(part_name_) == 0)
    removed_one();
}

void Run::removed_one() {
  ++removed_;
  quietly([&] { undo_progress_->advance_undo(removed_); });
  if (!told_interrupted_in_undo_ && platform::interruptions() != interruptions_at_undo_) {
    told_interrupted_in_undo_ = true;
    quietly([&] { undo_progress_->interrupted_during_undo(); });
  }
}

void Run::undo() {
  if (set_entry_.empty()) return;
  // Names are built, and the record read back, in room reserved up front:
  // running out of memory is one of the ways out that must be undone.
  for (const Made& made : made_) remove_if_made(made.index, made.known, made.device, made.inode, made.birth);
  for (std::size_t i = 0; i < notes_held_; ++i)
    remove_if_made(notes_[i].index, true, record_device_, notes_[i].inode, notes_[i].birth);
  if (!record_ || read_back_.empty()) return;
  constexpr std::size_t kSlot = 2 * sizeof(std::uint64_t);
  const std::size_t block = read_back_.size() / 2;
  for (PartIndex first = 0; first < record_end_; first += block) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<PartIndex>(block, record_end_ - first));
    std::size_t got = 0;
    // A record that cannot be read back leaves those parts: nothing else
    // tells which files at those names are the run's.
    if (!record_.read_at(first * kSlot, read_back_.data(), wanted * kSlot, got)) continue;
    for (std::size_t i = 0; i < got / kSlot; ++i) {
      if (read_back_[2 * i] != 0)
        remove_if_made(first + i, true, record_device_, read_back_[2 * i], read_back_[2 * i + 1]);
    }
  }
}

Outcome Run::lock_set(const Name& set_entry, const Name& shown_as) {
  // The name is locked, not only a file: a file saved the way editors save
  // (a new file renamed over the name) is another file under the same name.
  set_lock_ = folder_.lock_name(set_entry);
  if (platform::is_busy_error(set_lock_.error())) return busy_refusal(shown_as, undone_);
  if (set_lock_.error() == 0) locked_set_ = set_entry;
  // Any other failure (no descriptor left, a sandbox that refuses abstract
  // sockets) lets the run go ahead without the name lock, on purpose: a
  // user's split must not depend on a socket. What is lost is the refusal
  // of a second run at the same time; the file locks below still hold.
  return {};
}

Outcome Run::lock(platform::File& file, const Name& shown_as, platform::LockKind kind) {
  // As for the name: a file system without locks (ENOLCK on some NFS
  // mounts) lets the run go ahead without this one.
  const int error = file.try_lock(kind);
  if (error == platform::kRangeLockedByAnother)
    return obstacle_refusal({platform::Obstacle::Kind::in_use, error}, shown_as, undone_);
  if (platform::is_busy_error(error)) return busy_refusal(shown_as, undone_);
  return {};
}

Outcome Run::lock_if_there(const Name& entry) {
  if (folder_.status(entry, false).kind != platform::FileStatus::Kind::regular) return {};
  platform::File file = folder_.open_for_reading(entry, true);
  if (!file) return {};
  if (Outcome o = lock(file, shown(entry), platform::LockKind::exclusive); !o.ok()) return o;
  held_.push_back(std::move(file));
  return {};
}

void Run::own_parts_of(const Name& set_entry) {
  set_entry_ = set_entry;
  // The longest suffix, ".c" and 20 digits, fits in it as well.
  part_name_.reserve(set_entry.size() + 24);
  record_ = folder_.create_scratch();
  // 512 parts, 8 KiB, read back at a time.
  if (record_) read_back_.resize(2 * 512);
}

bool Run::record(PartIndex index, const platform::FileInfo& info) {
  // 0 marks a slot with no part (a hole of the file reads as 0); a part on
  // another device than the first (a mount at its name) goes to made_.
  if (!record_ || record_broken_ || info.inode == 0) return false;
  if (!record_device_known_) {
    record_device_ = info.device;
    record_device_known_ = true;
  } else if (info.device != record_device_) {
    return false;
  }
  notes_[notes_held_++] = {index, info.inode, info.birth};
  if (notes_held_ == kNotesHeld && !write_notes()) record_broken_ = true;
  return true;
}

bool Run::write_notes() {
  constexpr std::uint64_t kSlot = 2 * sizeof(std::uint64_t);
  std::sort(notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(notes_held_),
            [](const Note& a, const Note& b) { return a.index < b.index; });
  const PartIndex end_index = notes_[notes_held_ - 1].index + 1;
  const std::uint64_t end = end_index * kSlot;
  if (end > record_length_) {
    // Lengthened ahead, 1 MiB (65,536 parts) at a time, as a hole: a
    // write past the end changes the length, which the file system then
    // records for every write.
    const std::uint64_t length = end + (std::uint64_t{1} << 20);
    if (!record_.set_length(length)) return false;
    record_length_ = length;
  }
  for (std::size_t first = 0; first < notes_held_;) {
    std::size_t count = 0;
    while (first + count < notes_held_ && notes_[first + count].index == notes_[first].index + count) {
      run_of_notes_[2 * count] = notes_[first + count].inode;
      run_of_notes_[2 * count + 1] = notes_[first + count].birth;
      ++count;
    }
    if (!record_.write_at(notes_[first].index * kSlot, run_of_notes_.data(), count * kSlot)) return false;
    first += count;
  }
  record_end_ = std::max(record_end_, end_index);
  recorded_ += notes_held_;
  notes_held_ = 0;
  return true;
}

void Run::will_create() {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::size_t needed = made_.size() + reserved_ + 1;
  if (made_.capacity() < needed) made_.reserve(std::max(needed, 2 * made_.capacity()));
  ++reserved_;
}

bool Run::part_created(PartIndex index, platform::File& file) {
  platform::FileInfo info;
  bool known = file && file.keep_info(info);
  std::lock_guard<std::mutex> hold(mutex_);
  --reserved_;
  if (known) {
    // made_ has room for every creation under way, so this never allocates.
    if (!record(index, info)) made_.push_back({index, info.device, info.inode, info.birth, true});
  } else if (file) {
    // Made, but its identity cannot be read: the undo removes the name if
    // a regular file still stands there, as the run has no way to tell it
    // from another one put there since; the caller fails the run.
    made_.push_back({index, 0, 0, 0, false});
  }
  return known || !file;
}

bool Run::is_made(PartIndex index, const platform::File& file) {
  platform::FileInfo opened;
  if (!file.info(opened)) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  for (std::size_t i = 0; i < notes_held_; ++i)
    if (notes_[i].index == index)
      return opened.regular && opened.device == record_device_ && notes_[i].inode == opened.inode &&
             notes_[i].birth == opened.birth;
  if (record_ && index < record_end_ && opened.device == record_device_) {
    std::uint64_t slot[2] = {0, 0};
    std::size_t got = 0;
    if (record_.read_at(index * sizeof slot, slot, sizeof slot, got) && got == sizeof slot && slot[0] != 0)
      return opened.regular && slot[0] == opened.inode && slot[1] == opened.birth;
  }
  for (const Made& made : made_)
    if (made.index == index)
      return made.known && opened.regular && made.device == opened.device && made.inode == opened.inode &&
             made.birth == opened.birth;
  return false;
}

Outcome Run::make_pending(const Name& target, unsigned permissions) {
  target_ = target;
  pending_ = folder_.create_pending(target, permissions);
  if (!pending_) return failure(Action::create, shown(target), pending_.error());
  // Where the file system has no unnamed files (FAT, exFAT, NTFS-3g, FUSE,
  // NFS), a run killed with -9 leaves its pending file behind under its
  // temporary name (not on Windows, which deletes it with its last handle):
  // a whole first part, a whole joined file, space a full stick lacks.
  // With the set's name locked, no run on it is working here, and one
  // elsewhere holds its file's lock: those left by runs that are gone go
  // now, a split's first part and a join's result alike.
  if (pending_.may_outlive_its_run()) remove_abandoned();
  return {};
}

bool Run::remove_abandoned() {
  if (locked_set_.empty()) return false;
  return folder_.remove_abandoned_pending({locked_set_, locked_set_ + part_suffix(0)},
                                          pending_ ? pending_.temporary_name() : Name(), case_sensitive()) > 0;
}

Outcome Run::settle(const Outcome& work) const {
  // A call cut short by the interruption fails; the interruption is what
  // counts. One that came once the work was complete undoes it all the same.
  if (Outcome stop = interruption(); !stop.ok()) return stop;
  return work;
}

Outcome Run::commit(const Outcome* if_taken) {
  // Windows keeps a removed name until its last handle goes, and cannot
  // replace a file that is open: what is held goes first. A run that
  // starts in that moment reads through its own handles, whole.
  held_.clear();
  // The last look at interruptions, after the finishing touches (a sync may
  // take seconds): one that comes later finds the work named, and it stands.
  // Between this look and the name a signal can still slip in; the process
  // then ends as the signal says, with the result in place and whole.
  if (Outcome stop = interruption(); !stop.ok()) return stop;
  if (int error = pending_.publish_as(target_, if_taken == nullptr)) {
    if (if_taken && platform::is_exists_error(error)) return *if_taken;
    return failure(Action::create, shown(target_), error);
  }
  committed_ = true;
  return {};
}

}  // namespace parts
