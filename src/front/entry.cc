// cleave: cuts a file into numbered parts of a chosen size, or puts such a
// set back together when given its first part (a name ending in ".c00").
//
// Decisions the description of the tool left open:
// - Failures are one line on standard error naming the file as given and the
//   system's reason; "fini" is written only when the work was done. Either
//   way the process then idles, so a console window opened by a drop stays.
// - The idle blocks in the kernel; Ctrl-C, termination or a closed terminal
//   end it.
// - End of input before a usable answer stops the dialogue: nothing is split.
// - Part sizes run from 1 to the largest signed 64-bit value; an answer
//   beyond that, or below 1, is asked again.
// - From index 10000 on a part's suffix is ".c" and the index as it is.
// - A split never leaves a partial set: on failure or interruption the parts
//   of that run go, and after success the leftover parts of an earlier,
//   longer set of the same name go too. A part name that is the source
//   itself (a link) refuses the split.
// - A join checks the set first (no gap, equal sizes, a last part no larger)
//   and writes beside the base name, replacing it only when complete. The
//   result is forced to disk only when it replaces a file: a new one puts
//   nothing at risk, and the sync would cost a large join seconds.
// - An interruption during the work undoes it, then ends the process as the
//   signal would have (no "fini"); in the dialogue or the idle it ends the
//   process at once, as there is nothing to undo.
// - Writes past a file-size limit or to a closed pipe fail as errors instead
//   of ending the process, so the work can be undone.
// - On a terminal, work that runs past half a second shows one progress
//   line, erased before the result; piped output holds only the texts.
// - Running out of memory prints the allocation message and exits with 1.

#include "front/entry.h"

#include <new>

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

int run(int argc, platform::NameChar** argv) {
  platform::prepare_process();
  if (argc < 2) {
    platform::write_output("drop a file on me or give a file as parameter\n");
    return 0;
  }
  const platform::Name name = argv[1];
  TerminalProgress terminal(platform::terminal_columns());
  parts::Progress& progress = platform::output_is_terminal() ? terminal : parts::no_progress();
  ConsoleLineReader reader([](char* into, std::size_t capacity) { return platform::read_input(0, into, capacity); });
  parts::Outcome outcome = parts::is_first_part(name) ? parts::join_parts(name, progress)
                                                      : parts::split_file(name, reader, console_screen(), progress);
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

}  // namespace

int guarded_run(int argc, platform::NameChar** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    platform::write_output("can't perform malloc, exiting\n");
    return 1;
  }
}

}  // namespace front
