// One split or one join, from its first look at the folder to its commit.
// A run owns everything the work needs undone or let go: the folder,
// opened once; the lock on the set's name and the files it holds locked;
// the interruption scope, so that no interruption ends the process before
// the undo is done; the parts it created; and its pending output, which
// takes its name only at the commit. On every way out that is not the
// commit (a failure, an interruption, an exception) it removes the parts it
// created, and only those: a file that someone else has put at such a name
// since stays. The split and the join say only what differs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "parts/messages.h"
#include "parts/outcome.h"
#include "parts/part_name.h"
#include "parts/progress.h"
#include "platform/files.h"
#include "platform/folder_case.h"
#include "platform/pending_file.h"

namespace parts {

class Run {
 public:
  // Starts a run on name, as given: opens its folder and catches
  // interruptions until the run ends.
  Run(const Name& name, Undone undone);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Nothing, or why the folder could not be opened.
  const Outcome& opened() const { return opened_; }
  const platform::Directory& folder() const { return folder_; }
  // The name's entry in its folder.
  const Name& entry() const { return entry_; }
  // entry as the user would name it: with the directory given.
  Name shown(const Name& entry) const { return directory_ + entry; }
  // Whether the folder tells names apart by case, asked once; one that
  // cannot say compares as if it did not, and case_known() is false.
  bool case_sensitive() const { return folder_case_ == platform::FolderCase::sensitive; }
  bool case_known() const { return folder_case_ != platform::FolderCase::unknown; }
  Undone undone() const { return undone_; }
  // Where the undo reports how far it is; nowhere until this is called.
  void report_undo_to(Progress& progress) { undo_progress_ = &progress; }

  // Locks the name set_entry in the folder for the run: two runs on one
  // set never overlap. The refusal names shown_as.
  Outcome lock_set(const Name& set_entry, const Name& shown_as);
  // Takes file's lock of kind for the run; the refusal names file as shown_as.
  Outcome lock(platform::File& file, const Name& shown_as, platform::LockKind kind);
  // Opens entry, when it is a file, and holds its exclusive lock until
  // commit(): the run replaces or removes it.
  Outcome lock_if_there(const Name& entry);

  // From now on the run owns the parts 1 ... of set_entry that
  // part_created() reports, and removes them on undo.
  void own_parts_of(const Name& set_entry);
  // Makes room to record one part about to be created; safe from any thread.
  void will_create();
  // Part index was created as file, or, when file is not open, could not
  // be; safe from any thread. False when file is open but its identity
  // cannot be read (file.error() says why): the run must fail. The
  // identity read is kept with file (File::kept_info).
  bool part_created(PartIndex index, platform::File& file);

  // Whether file, opened at part index's name, is the part the run
  // created there; safe from any thread.
  bool is_made(PartIndex index, const platform::File& file);

  // Makes the pending output, to be named target at the commit.
  Outcome make_pending(const Name& target, unsigned permissions);
  // Removes the pending files that runs on the locked set killed before
  // their end left under temporary names (see make_pending); true where
  // one went, so that the space they held can be counted again.
  bool remove_abandoned();
  // The pending output, written like any file until the commit names it.
  platform::File& pending() { return pending_.file(); }

  // The outcome of the work: an interruption wins over the failure it
  // caused, and one that came after complete work still undoes it.
  Outcome settle(const Outcome& work) const;

  // Lets go of the locked files (Windows cannot replace an open file),
  // names the pending output, and keeps what the run made. Given if_taken,
  // a file that took the pending output's name meanwhile is left as it is
  // and the run ends in *if_taken, undone.
  Outcome commit(const Outcome* if_taken = nullptr);

 private:
  struct Made {
    PartIndex index;
    std::uint64_t device, inode, birth;
    bool known;  // false: its identity could not be read
  };
  // Keeps part index's inode and birth time for the record file; false
  // where it cannot.
  bool record(PartIndex index, const platform::FileInfo& info);
  // Writes the notes held into the record file; false where it cannot
  // (they are then kept where they are, for the undo).
  bool write_notes();
  // Removes the part index when it is still the file made as device,
  // inode and birth (not known: any regular file there).
  void remove_if_made(PartIndex index, bool known, std::uint64_t device, std::uint64_t inode, std::uint64_t birth);
  // Reports one more file of the run's gone, and a new interruption once.
  void removed_one();
  void undo();

  const Undone undone_;
  Name directory_, entry_;
  platform::Directory folder_;
  Outcome opened_;
  platform::FolderCase folder_case_ = platform::FolderCase::sensitive;
  platform::NameLock set_lock_;
  Name locked_set_;  // the set whose name lock is held, "" for none
  std::vector<platform::File> held_;
  Name set_entry_;  // whose parts the run creates, "" for none
  Name part_name_;  // room for the name of any part, for the undo
  std::mutex mutex_;
  // The parts created, for the undo: 16 bytes at offset 16 * index of an
  // unnamed file, the inode (0 where none was created) and the birth time,
  // all on one device, so that the memory stays flat at any part count (100 GB in 4096-byte
  // parts is 25 million). made_ holds the few the file could not take,
  // and every part where no such file could be made.
  platform::File record_;
  bool record_broken_ = false;  // a write of it failed: no more notes go in
  bool record_device_known_ = false;
  std::uint64_t record_device_ = 0;
  // The latest notes, written to the record file kNotesHeld at a time, in
  // as few writes as they have runs of indexes: one write a part would be
  // one call in five of a split into small parts.
  struct Note {
    PartIndex index;
    std::uint64_t inode, birth;
  };
  static constexpr std::size_t kNotesHeld = 256;
  std::array<Note, kNotesHeld> notes_{};
  std::size_t notes_held_ = 0;
  std::array<std::uint64_t, 2 * kNotesHeld> run_of_notes_{};  // one run's slots (inode, birth), as written
  PartIndex record_end_ = 0;              // one past the highest index recorded
  std::uint64_t record_length_ = 0;       // the record file's length, set ahead
  std::vector<std::uint64_t> read_back_;  // the undo's block, made up front: inode, birth, ...
  std::vector<Made> made_;
  std::size_t reserved_ = 0;    // creations under way, room made for each
  std::uint64_t recorded_ = 0;  // parts in the record file
  Progress* undo_progress_ = &no_progress();
  std::uint64_t removed_ = 0;           // files of the run the undo removed
  unsigned interruptions_at_undo_ = 0;  // as counted when the undo began
  bool told_interrupted_in_undo_ = false;
  platform::PendingFile pending_;
  Name target_;
  bool committed_ = false;
};

}  // namespace parts
