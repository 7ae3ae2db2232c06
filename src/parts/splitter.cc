#include "parts/splitter.h"

#include "front/dialogue.h"
#include "parts/part_listing.h"
#include "platform/console.h"
#include "platform/copy.h"
#include "platform/files.h"
#include "platform/signals.h"

namespace parts {
namespace {

using platform::CopyResult;
using platform::File;

Outcome link_refusal(const Name& part, const Name& name) {
  return refusal(platform::printable(part) + " is " + platform::printable(name) + " itself, nothing split");
}

// A part that already is the source (a hard or symbolic link onto it) would
// be emptied before its bytes were read; such a set is refused up front.
Outcome refuse_links_to_source(const Name& name, const File& source) {
  Outcome outcome;
  int error = list_parts(name, [&](PartIndex, const Name& part) {
    if (outcome.ok() && source.same_file_as(part)) outcome = link_refusal(part, name);
  });
  if (error != 0) return failure("read the folder of", name, error);
  return outcome;
}

// Writes the parts; created counts the parts this run created or emptied.
Outcome write_parts(const Name& name, File& source, std::uint64_t part_size, Progress& progress, PartIndex& created) {
  std::uint64_t done = 0;
  for (PartIndex index = 0;; ++index) {
    Name part = part_name(name, index);
    File out = File::open_for_writing(part);
    if (!out) return failure("create", part, out.error());
    // Checked again on the open file: the name may have changed since the listing.
    if (out.same_file_as(source)) return link_refusal(part, name);
    created = index + 1;
    if (!out.truncate()) return failure("write", part, out.error());
    CopyResult copy = platform::copy_bytes(source, out, part_size,
                                           [&](std::uint64_t copied) { progress.advance(done + copied, index); });
    done += copy.copied;
    platform::start_writeback(out);
    if (!out.close() && copy.stop != CopyResult::Stop::interrupted) return failure("write", part, out.error());
    switch (copy.stop) {
      case CopyResult::Stop::limit:
        break;
      case CopyResult::Stop::end_of_source:
        return {};
      case CopyResult::Stop::read_failed:
        return failure("read", name, copy.error);
      case CopyResult::Stop::write_failed:
        return failure("write", part, copy.error);
      case CopyResult::Stop::interrupted:
        return {"", platform::interrupted()};
    }
  }
}

// Parts past the end of this set, left by an earlier split into more parts,
// would be taken in by a join; the run that follows the new last part goes.
Outcome remove_stale_parts(const Name& name, PartIndex first_stale) {
  for (PartIndex index = first_stale;; ++index) {
    Name part = part_name(name, index);
    if (platform::status_of(part).kind == platform::FileStatus::Kind::missing) return {};
    if (int error = platform::remove_name(part)) return failure("remove the old part", part, error);
  }
}

}  // namespace

Outcome split_file(const Name& name, front::ConsoleLineReader& reader, front::Screen& screen, Progress& progress) {
  auto part_size = front::choose_part_size(reader, screen);
  if (!part_size) {
    if (reader.failed())
      return failure("read the answer from", platform::name_from_ascii("standard input"), platform::last_input_error());
    return refusal("no part size given, nothing split");
  }
  return split_by(name, *part_size, progress);
}

Outcome split_by(const Name& name, std::uint64_t part_size, Progress& progress) {
  File source = File::open_for_reading(name);
  if (!source) return failure("open", name, source.error());
  if (Outcome refused = refuse_links_to_source(name, source); !refused.ok()) return refused;
  std::uint64_t total = 0;
  if (!source.regular_size(total)) total = 0;

  platform::catch_interruptions();
  progress.start(total);
  PartIndex created = 0;
  Outcome outcome = write_parts(name, source, part_size, progress, created);
  progress.finish();
  // A call cut short by the interruption fails; the interruption is what counts.
  if (!outcome.ok() && platform::interrupted()) outcome = {"", platform::interrupted()};
  if (outcome.ok()) {
    outcome = remove_stale_parts(name, created);
  } else {
    for (PartIndex index = 0; index < created; ++index) platform::remove_name(part_name(name, index));
  }
  platform::release_interruptions();
  return outcome;
}

}  // namespace parts
