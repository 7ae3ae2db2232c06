// cleave's entry: a name ending in ".c00" is joined (in other capitals too
// where its folder ignores case), any other is split.
// What the tool does and promises is stated once, for its users, in the
// manual page (doc/cleave.1.in; the README only sums it up and points there,
// doc/windows.md adds what differs on Windows); here only why run() is
// shaped as it is:
// - It idles after "fini" or the error line instead of exiting, so that a
//   console window opened by dropping a file onto the program stays open to
//   be read. The idle blocks in the kernel rather than spinning.
// - prepare_process() comes first, so that a write past a file-size limit
//   or to a closed pipe fails as an error instead of ending the process
//   before the work is undone.
// - Work stopped by a signal has been undone by the time the split or the
//   join returns; the process then dies of that signal, so that the shell
//   or the parent sees what ended it. A signal that lands after the work
//   was complete leaves the work standing and ends the process the same way.
// - Running out of memory is caught above run(), once every owner of what
//   the work made has undone it. It is reported as an error like the
//   others, one line on standard error; then the process ends rather than
//   waits, as cleave always has on running out of memory, with exit
//   status 1 to say that it failed.

#include "front/entry.h"

#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "front/dialogue.h"
#include "front/line_reader.h"
#include "front/terminal_progress.h"
#include "parts/joiner.h"
#include "parts/messages.h"
#include "parts/part_listing.h"
#include "parts/part_name.h"
#include "parts/splitter.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace front {

namespace {

// Ends the process of sig, the signal that interrupted it, if one did.
void die_if(int sig) {
  if (sig != 0) platform::die_of(sig);
}

// The line for a name that is a later part of a set whose first part
// stands beside it ("f.c0001 is part 2 of a set: to join it, give
// f.c00"), "" for any other name: splitting a part is possible, and is
// what was asked, but a user who gives one rarely means it.
std::string later_part_line(const platform::Name& name) {
  const platform::Name extension = parts::name_extension(name);
  if (extension.empty()) return {};
  const platform::Name set = name.substr(0, name.size() - extension.size());
  auto index = parts::part_index(platform::file_name_of(set), platform::file_name_of(name), true);
  if (!index || *index == 0) return {};
  const platform::Name first = set + parts::part_suffix(0);
  if (platform::status_of(first).kind != platform::FileStatus::Kind::regular) return {};
  return parts::later_part(platform::printable(name), *index, platform::printable(first));
}

// Asks for the part size, then splits.
parts::Outcome ask_and_split(const platform::Name& name, parts::Progress& progress) {
  ConsoleLineReader reader([](char* into, std::size_t capacity) { return platform::read_input(0, into, capacity); });
  // Only a person at a terminal reads the summary: piped output stays the
  // bare questions. It is looked at once, before the menu; the split checks
  // the file again for itself, so a file that changes meanwhile only makes
  // the summary out of date. A file that cannot be looked at, or has no
  // size (a FIFO), gets the questions alone. A name that cannot be opened
  // at all is told at once, with the line the split would end with, rather
  // than after questions whose answers could change nothing; piped runs
  // keep their order, questions first.
  std::string heading;
  std::uint64_t source_size = kSizeUnknown;
  if (platform::output_is_terminal()) {
    if (parts::Outcome refused = parts::open_refusal(name); !refused.ok()) return refused;
    platform::FileStatus status = platform::status_of(name);
    if (status.kind == platform::FileStatus::Kind::regular) {
      heading = file_summary(platform::printable(name), status.size);
      source_size = status.size;
    }
    if (std::string line = later_part_line(name); !line.empty())
      heading = heading.empty() ? line : heading + "\n" + line;
  }
  auto part_size = choose_part_size(reader, console_screen(), heading, source_size);
  if (!part_size) {
    if (reader.failed()) return parts::answer_unreadable(platform::last_input_error());
    return parts::no_part_size();
  }
  return parts::split_file(name, *part_size, progress);
}

int run(int argc, platform::NameChar** argv) {
  platform::prepare_process();
  if (argc < 2) {
    platform::write_output(parts::kUsage);
    platform::keep_own_window_open();
    return 0;
  }
  const platform::Name name = argv[1];
  TerminalProgress terminal(platform::terminal_columns());
  parts::Progress& progress = platform::output_is_terminal() ? terminal : parts::no_progress();
  const bool join = parts::taken_for_a_first_part(name);
  parts::Outcome outcome = join ? parts::join_parts(name, progress) : ask_and_split(name, progress);
  // On a terminal, what was undone; a pipe sees the process end of its signal.
  if (outcome.interrupted_by != 0 && terminal.undone()) {
    const parts::Undone undone = join ? parts::Undone::joined : parts::Undone::split;
    platform::write_output(parts::interrupted_line(undone, *terminal.undone(), terminal.undo_total()) + "\n");
  }
  die_if(outcome.interrupted_by);
  if (outcome.ok()) {
    // A first part alone is a whole set when its size is no menu choice's;
    // the user who copied only it must still hear that the rest, if there
    // was any, is missing.
    if (join && terminal.parts() == 1) platform::write_output(parts::lone_first_part(platform::printable(name)) + "\n");
    platform::write_output(parts::kFini);
  } else {
    platform::write_error(outcome.error + "\n");
  }
  // Interrupted after the work was complete: it stands, and the process ends.
  die_if(parts::interruption().interrupted_by);
  platform::idle_forever();
}

// The line for the exception being handled, one that escaped the work:
// "can't split f: <reason>", the system's reason where it gave one.
std::string escaped_line(int argc, platform::NameChar** argv) {
  std::string reason(parts::kUnexpectedError);
  try {
    throw;
  } catch (const std::system_error& error) {
    reason = error.code().message();
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
  }
  if (argc < 2) return parts::escaped_error(nullptr, reason);
  const platform::Name name = argv[1];
  return parts::escaped_error(&name, reason);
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
    platform::write_error(parts::kOutOfMemory);
    return 1;
  } catch (...) {
    try {
      platform::write_error(escaped_line(argc, argv) + "\n");
    } catch (const std::bad_alloc&) {
      platform::write_error(parts::kOutOfMemory);
      return 1;
    }
  }
  die_if(parts::interruption().interrupted_by);
  platform::idle_forever();
}

}  // namespace front
