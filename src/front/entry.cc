// cleave: cuts a file into numbered parts of a chosen size, or puts such a
// set back together when given its first part (a name ending in ".c00").
//
// How it behaves, and why:
// - A failure is one line on standard error naming the file as given and
//   the system's reason; "fini" is written only when the work was done.
//   Either way the process then idles, so that a window opened by dropping
//   a file stays open to be read. The idle blocks in the kernel.
// - End of input before a usable answer stops the dialogue: nothing is
//   split. The free choice takes a whole number from 1 to the largest
//   signed 64-bit value and nothing else; the menu reads the leading number.
// - From index 10000 on a part's suffix is ".c" and the index as it is.
// - The first part is a set's commit mark: a split removes the old one
//   before it writes anything, writes the new one where no name shows it,
//   and names it only when every other part is complete and the source has
//   not changed. A killed split therefore leaves no set that can be joined.
// - Every part and the joined file are new files: what stands at the name
//   (a link, another user's file, a FIFO) is removed or replaced, never
//   written through. Parts take the source's permission bits less the
//   umask; a new joined file gets the bits every part has; a replaced file
//   keeps its owner (where the process may) and its mode, narrowed to what
//   the parts allow and without setuid, setgid and sticky.
// - What can be checked is checked before a byte is written: a folder or a
//   file that cannot be replaced at any name of the new set, the base name,
//   a part missing in the middle or at the end, parts of the wrong size.
// - A split's leftovers of an earlier, longer set of that name go, gaps or
//   not, so a later join cannot take them in.
// - A split holds a lock on its source, a join on the first part: a second
//   cleave on the same file says it is busy and changes nothing.
// - An interruption (Ctrl-C, termination, a closed terminal, Ctrl-\) during
//   the work undoes it, then ends the process as the signal would have; in
//   the dialogue or the idle it ends the process at once. A signal ignored
//   when cleave started (nohup, a background job) stays ignored.
// - The joined file is forced to disk when it replaces a file, or when it
//   holds holes (its size is then recorded ahead of its data); a new dense
//   one is not, as the sync would cost a large join seconds, and a crash
//   leaves it short or empty rather than of full size with wrong bytes.
//   A split's parts are not forced either: like cp, it leaves that to the
//   system, and a crash before the data reaches the disk can leave parts of
//   the right size holding zeros on file systems that do not order data
//   before names (ext4's default does).
// - Writes past a file-size limit or to a closed pipe fail as errors instead
//   of ending the process, so the work can be undone.
// - On a terminal, work that runs past half a second shows one progress
//   line, erased before the result; piped output holds only the texts.
// - Running out of memory undoes the work, prints the allocation message
//   and exits with 1.

#include "front/entry.h"

#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "front/dialogue.h"
#include "front/line_reader.h"
#include "front/terminal_progress.h"
#include "parts/joiner.h"
#include "parts/part_name.h"
#include "parts/splitter.h"
#include "platform/console.h"
#include "platform/signals.h"

namespace front {

namespace {

// Asks for the part size, then splits.
parts::Outcome ask_and_split(const platform::Name& name, parts::Progress& progress) {
  ConsoleLineReader reader([](char* into, std::size_t capacity) { return platform::read_input(0, into, capacity); });
  auto part_size = choose_part_size(reader, console_screen());
  if (!part_size) {
    if (reader.failed())
      return parts::failure("read the answer from", platform::name_from_ascii("standard input"),
                            platform::last_input_error());
    return parts::refusal("no part size given, nothing split");
  }
  return parts::split_file(name, *part_size, progress);
}

int run(int argc, platform::NameChar** argv) {
  platform::prepare_process();
  if (argc < 2) {
    platform::write_output("drop a file on me or give a file as parameter\n");
    return 0;
  }
  const platform::Name name = argv[1];
  TerminalProgress terminal(platform::terminal_columns());
  parts::Progress& progress = platform::output_is_terminal() ? terminal : parts::no_progress();
  parts::Outcome outcome =
      parts::is_first_part(name) ? parts::join_parts(name, progress) : ask_and_split(name, progress);
  if (outcome.interrupted_by != 0) platform::die_of(outcome.interrupted_by);
  if (outcome.ok()) {
    platform::write_output("fini\n");
  } else {
    platform::write_error(outcome.error + "\n");
  }
  // Interrupted after the work was complete: it stands, and the process ends.
  if (int sig = platform::interrupted()) platform::die_of(sig);
  platform::idle_forever();
}

// The line for the exception being handled, one that escaped the work:
// "can't split f: <reason>", the system's reason where it gave one.
std::string escaped_line(int argc, platform::NameChar** argv) {
  std::string reason = "an unexpected error";
  try {
    throw;
  } catch (const std::system_error& error) {
    reason = error.code().message();
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
  }
  if (argc < 2) return "can't start: " + reason;
  const platform::Name name = argv[1];
  return std::string(parts::is_first_part(name) ? "can't join " : "can't split ") + platform::printable(name) + ": " +
         reason;
}

}  // namespace

int guarded_run(int argc, platform::NameChar** argv) {
  // Caught here, above every owner of what the work made, so that their
  // undo has run by the time the message is written. Anything else that
  // escapes (a thread that could not be started, say) is one error line,
  // and the process idles as after any failure.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    platform::write_output("can't perform malloc, exiting\n");
    return 1;
  } catch (...) {
    try {
      platform::write_error(escaped_line(argc, argv) + "\n");
    } catch (const std::bad_alloc&) {
      platform::write_output("can't perform malloc, exiting\n");
      return 1;
    }
  }
  if (int sig = platform::interrupted()) platform::die_of(sig);
  platform::idle_forever();
}

}  // namespace front
