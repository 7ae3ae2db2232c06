// Every text cleave shows the user, in one place: the fixed texts, the error
// lines, the line about the file above the questions, the progress line and
// the units they use. Names appear as given on the command line (their
// directory part included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parts/outcome.h"
#include "parts/part_name.h"
#include "platform/copy.h"
#include "platform/files.h"

namespace parts {

// What the process writes on its own.
inline constexpr std::string_view kUsage = "drop a file on me or give a file as parameter\n";
inline constexpr std::string_view kFini = "fini\n";
inline constexpr std::string_view kOutOfMemory = "can't perform malloc, exiting\n";

// The menu and the free-choice question, each shown on a cleared screen
// before its answer is read; the tests compare what a run shows with these.
inline constexpr std::string_view kMenuText = "1 -> free choice\n2 -> 1.44Mo packets\n3 -> 15Mo packets\n# ";
inline constexpr std::string_view kFreeChoiceText = "how many bytes do you want per file ?\n# ";
// The prompt both end in; notes for a terminal stand above it.
inline constexpr std::string_view kPrompt = "# ";

// Why an answer was not taken, under the question asked again on a terminal.
inline constexpr std::string_view kMenuAnswerRefused = "type 1, 2 or 3";
inline constexpr std::string_view kSizeAnswerRefused =
    "a whole number of bytes, from 1 up, without units or separators (15728640)";

// The largest file FAT32 holds; a copy of a larger one onto it fails, or is
// cut there by some programs.
inline constexpr std::uint64_t kLargestOnFat32 = 4294967295;
// Shown on a terminal under a free choice above it.
inline constexpr std::string_view kFat32Note = "parts of more than 4,294,967,295 bytes do not fit on FAT32\n";

// The reason given for an error that escaped the work without one.
inline constexpr std::string_view kUnexpectedError = "an unexpected error";

// The bytes of a name as every message shows them: C0 controls, DEL and
// the C1 controls in UTF-8 (C2 80 to C2 9F, CSI among them) and the bytes 80
// to 9F outside a UTF-8 character (C1 controls to a terminal in an 8-bit
// mode) each become one '?', so that a line stays one line and a name cannot
// steer the terminal; every other byte is kept, so UTF-8 names read as given.
std::string shown_safely(std::string_view bytes);

// The system's reason for system_error, or where the system has no text
// for it, the tool's own words: "error <code>".
std::string reason_for(int system_error);

// What a refusal says was not done: "nothing split", "nothing joined".
enum class Undone { split, joined };

// What a run could not do to a name, each worded in failure().
enum class Action { open, create, read, write, set_permissions, replace, remove_old_part, read_folder_of };

// "can't <action> <name>: <the system's reason>", the action worded as
// "open", "create", "read", "write", "set the permissions of", "replace",
// "remove the old part" or
// "read the folder of"; the platform's own reasons for a link of another
// user, for one of the user's own that leads through such a link, and for
// a name Windows reserves for a device, are worded here too.
Outcome failure(Action action, const Name& name, int system_error);

// "can't read the answer from standard input: <the system's reason>".
Outcome answer_unreadable(int system_error);

// Why name could not be opened: a link of another user is refused in words
// of its own ("<name> is a link of another user, nothing <undone>").
Outcome open_failure(const Name& name, int system_error, Undone undone);

// Why the files made from name (an encrypted file, or part) could not be
// stored as it is: "<name> is encrypted and this folder's volume cannot
// encrypt, nothing <undone>" for kCannotEncrypt, else a failure to create.
Outcome storage_refusal(const Name& name, int system_error, Undone undone);

// What an obstacle at name means for a run; nothing for no obstacle.
Outcome obstacle_refusal(const platform::Obstacle& obstacle, const Name& name, Undone undone);

// "<name> is busy with another cleave run, nothing <undone>".
Outcome busy_refusal(const Name& name, Undone undone);

// "no part size given, nothing split".
Outcome no_part_size();

// "<part> is <name> itself, nothing split".
Outcome part_is_source(const Name& part, const Name& name);

// "<part> may be a part of another set: this folder does not say whether
// case tells names apart, nothing split".
Outcome case_unsure(const Name& part);

// "not enough free space for the parts of <name>: 300.0 MiB needed, 120.5
// MiB free, nothing split", or for a join "... for <name>: ...": the
// amounts in bytes as well where the units alone read the same.
Outcome no_room(const Name& name, std::uint64_t needed, std::uint64_t available, Undone undone);
// "not enough free inodes for the parts of <name>: 100,001 needed, 31,905
// free, nothing split": a file system whose number of files is fixed.
Outcome no_inodes(const Name& name, std::uint64_t needed, std::uint64_t available);

// The warning for a first part, followed by others, whose size is a limit
// that copies cut files at (FAT32's largest file, 2 GiB and the byte before
// it): "f.c00 holds 4,294,967,295 bytes, the most a file on FAT32 holds: if
// the set was cut there on a copy, f is joined wrong"; "" for any other size.
std::string cut_warning(const Name& first_part, const Name& base, std::uint64_t size);

// "<name> changed while it was split, nothing split".
Outcome changed_while_split(const Name& name);

// "<part> appeared while <name> was split, nothing split": the name of a
// part the split was to make, taken by another program (another run's set).
Outcome taken_while_split(const Name& part, const Name& name);

// "<first_part> has no base name to join into, nothing joined".
Outcome no_base_name(const Name& first_part);

// "set incomplete: <part> is missing, nothing joined".
Outcome incomplete(const Name& missing_part);

// "<name> is not a regular file, nothing joined": a FIFO or a device in a
// set holds no part, and one at the base name is no file to replace.
Outcome not_regular(const Name& name);

// "set damaged: <part> holds <n> bytes, the first part <m>, nothing joined".
Outcome damaged(const Name& part, std::uint64_t holds, std::uint64_t first);

// "set damaged: <part> changed while it was joined, nothing joined".
Outcome changed_while_joined(const Name& part);

// "<name> changed while it was joined, nothing joined": another file, or
// one where none was, stands at the base name when the result is named.
Outcome base_changed(const Name& name);

// The line for an error that escaped the work on name (nullptr before there
// is one): "can't split f: <reason>", "can't join f.c00: …", "can't start: …".
std::string escaped_error(const Name* name, std::string_view reason);

// The outcome of a copy of wanted bytes from from_name into to_name that
// stopped as copy says: nothing when all of them are through. A source that
// ends early is source_changed.
Outcome copy_outcome(const platform::CopyResult& copy, std::uint64_t wanted, const Name& from_name, const Name& to_name,
                     const Outcome& source_changed);

// bytes in the largest binary unit that keeps it at 1 or more, one decimal
// past bytes: "512 B", "1.5 GiB"; PiB is the largest.
std::string amount(double bytes);

// n with a comma between each group of three digits: "2,684,354,560".
std::string grouped(std::uint64_t n);

// A duration to come, rounded up to whole seconds: "9 s", "4 min 05 s",
// "2 h 03 min".
std::string duration(double seconds);

// The line about a file shown above the questions on a terminal, given how
// many parts choices 2 and 3 make of it:
// "holiday.mkv: 2.5 GiB (2,684,354,560 bytes); 2 makes 1,865 parts, 3 makes 171 parts".
// The name shows as shown_safely() gives it.
std::string file_summary(std::string_view name, std::uint64_t size, std::uint64_t parts_for_2,
                         std::uint64_t parts_for_3);

// The line under the file's for a name that is part index of a set whose
// first part stands beside it, both names as shown_safely() gives them:
// "f.c0001 is part 2 of a set: to join it, give f.c00".
std::string later_part(std::string_view name, PartIndex index, std::string_view first_part);

// The progress line: the bytes done so far and the total (0 when it is not
// known), the percent and the time left (when the total is known), the
// rate in bytes a second and which part is being written or read, counted
// from 1 as in "part 2 of a set", with the count of parts when it is known
// (parts, 0 when not): "part 84 of 167". Fields are left off from the last
// one on until the line fits in the given number of columns without wrapping.
std::string progress_line(std::uint64_t done, std::uint64_t total, double rate, PartIndex part, PartIndex parts,
                          int columns);

// The progress line of an undo: "undoing: 1,234 of 20,000 files removed".
std::string undo_line(std::uint64_t removed, std::uint64_t total);

// Said on a terminal when an interruption comes during the undo (a second
// Ctrl-C, mostly), which goes on to its end.
inline constexpr std::string_view kUndoMustFinish =
    "interrupted during the undo: it must finish, so that no part is left behind\n";

// What an interrupted run undid of the total files it had made, said on a
// terminal: "interrupted: the 84 parts written were removed", "interrupted:
// 83 of the 84 parts written were removed" where some could not be; for a
// join, "interrupted: the partly joined file was removed" (or "could not
// be removed").
std::string interrupted_line(Undone undone, std::uint64_t removed, std::uint64_t total);

// Said above "fini" on a terminal when a join found its first part alone:
// "f.c00 was the only part found: if the set had more, they are missing".
std::string lone_first_part(std::string_view first_part);

}  // namespace parts
