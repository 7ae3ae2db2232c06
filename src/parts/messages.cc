/*
 * Turns names, sizes and error codes into the lines a run shows: refusals and failures come back
 * as an Outcome holding one line, while warnings, summaries and progress lines come back as plain
 * strings. Names go through shown() or shown_safely() on the way in, which keeps control bytes out
 * of the line. A system error takes the path failure_to(), then reason_for(), unless it is one of
 * the platform layer's own codes, which are worded on the spot. Refusals are built as whole
 * sentences and close by saying what was not done. No state is kept here between calls, so they
 * can come in any order.
 */
#include "parts/messages.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/error.h"

namespace parts {
namespace {

// A Name is first made printable by the platform layer and then stripped of controls; text that is
// already bytes goes to shown_safely() directly.
std::string shown(const Name& name) { return shown_safely(platform::printable(name)); }

// The ending starts with its own comma and space, so callers append it straight to the sentence.
std::string nothing(Undone undone) { return undone == Undone::split ? ", nothing split" : ", nothing joined"; }

Outcome refusal(std::string line) { return {std::move(line), 0}; }

std::string_view worded(Action action) {
  switch (action) {
    case Action::open:
      return "open";
    case Action::create:
      return "create";
    case Action::read:
      return "read";
    case Action::write:
      return "write";
    case Action::set_permissions:
      return "set the permissions of";
    case Action::replace:
      return "replace";
    case Action::remove_old_part:
      return "remove the old part";
    case Action::read_folder_of:
      return "read the folder of";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler
  // that checks for it can warn when a new Action is left without a verb.
  return "use";
}

// "can't <verb> <name>: <the system's reason>".
Outcome failure_to(std::string_view verb, const Name& name, int system_error) {
  std::string line = "can't ";
  line.append(verb).append(" ").append(shown(name)).append(": ");
  // The platform layer's own codes are compared first, and only what matches none of them goes to
  // reason_for(). A new code of that kind needs a branch here to get words of its own.
  if (system_error == platform::kLinkOfAnotherUser)
    line.append("a link of another user");
  else if (system_error == platform::kLinkOnToAnotherUsersLink)
    line.append("it leads through a link of another user");
  else if (system_error == platform::kReservedDeviceName)
    line.append("is a device name reserved by Windows");
  else if (system_error == platform::kShortNameOfAnother)
    line.append("is the short name of another file");
  else if (system_error == platform::kEncryptedAmongPlain)
    line.append("is encrypted, where the set's first and last parts are not");
  else
    line.append(reason_for(system_error));
  return {line, 0};
}

}  // namespace

// Walks the bytes once, with due telling whether a byte from 80 to BF belongs to a character
// already begun. C3 A9 passes whole: C3 sets due to 1 and A9 uses it up. A 9B with nothing due
// becomes '?'. The result is never longer than the input, so the one reserve is enough.
std::string shown_safely(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  int due = 0;  // continuation bytes still due in the current UTF-8 character
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    const bool continuation = (byte & 0xc0) == 0x80;
    if (due > 0 && continuation) {
      shown += bytes[at];
      --due;
      continue;
    }
    // A byte that does not continue the character ends it, even when it was cut short. Without
    // this reset, the 9B in E2 41 9B would still count as due from E2 and reach the terminal.
    due = 0;
    if (byte < 0x20 || byte == 0x7f) {
      shown += '?';
    } else if (byte == 0xc2 && at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(bytes[at + 1]) <= 0x9f) {
      // This case has to come before the general one, where C2 would set due to 1 and let the
      // control's second byte through. Skipping that byte makes the pair one '?' and not two.
      shown += '?';  // U+0080 to U+009F in UTF-8, one character
      ++at;
    } else if (byte >= 0x80 && byte <= 0x9f) {
      shown += '?';  // outside a UTF-8 character: a C1 control to a terminal in an 8-bit mode
    } else {
      shown += bytes[at];
      // C0, C1 and F5 to FF begin no valid character, so they leave due at 0 and a following byte
      // from 80 to 9F is still replaced.
      if (byte >= 0xc2 && byte <= 0xdf) due = 1;
      if (byte >= 0xe0 && byte <= 0xef) due = 2;
      if (byte >= 0xf0 && byte <= 0xf4) due = 3;
    }
  }
  return shown;
}

// An empty description is the sign that the system has no text. The number is the last resort, so
// the reason is not left blank after the colon.
std::string reason_for(int system_error) {
  std::string reason = platform::describe_error(system_error);
  if (!reason.empty()) return reason;
  // Wine has no text for Windows' code 336, which the layer gives for a
  // folder where a file was meant.
  if (system_error == platform::directory_error()) return "An operation is not supported on a directory";
  return "error " + std::to_string(system_error);
}

Outcome failure(Action action, const Name& name, int system_error) {
  return failure_to(worded(action), name, system_error);
}

Outcome answer_unreadable(int system_error) {
  // The fixed words are made into a Name so that this line is built by the same path as one about
  // a file.
  return failure_to("read the answer from", platform::name_from_ascii("standard input"), system_error);
}

Outcome open_failure(const Name& name, int system_error, Undone undone) {
  // Only this code becomes a refusal that ends in what was not done; the others, a link that leads
  // on to another user's link among them, keep the "can't open" form and leave undone unused.
  if (system_error == platform::kLinkOfAnotherUser)
    return refusal(shown(name) + " is a link of another user" + nothing(undone));
  return failure(Action::open, name, system_error);
}

Outcome storage_refusal(const Name& name, int system_error, Undone undone) {
  if (system_error == platform::kCannotEncrypt)
    return refusal(shown(name) + " is encrypted and this folder's volume cannot encrypt" + nothing(undone));
  return failure(Action::create, name, system_error);
}

// The error in the obstacle is used for directory and unreachable alone; read_only and in_use are
// worded without it.
Outcome obstacle_refusal(const platform::Obstacle& obstacle, const Name& name, Undone undone) {
  using Kind = platform::Obstacle::Kind;
  switch (obstacle.kind) {
    case Kind::none:
      return {};
    case Kind::directory:
      return failure(Action::create, name, obstacle.error);
    case Kind::read_only:
      return refusal(shown(name) + " is read-only" + nothing(undone));
    case Kind::in_use:
      return refusal(shown(name) + " is in use by another program" + nothing(undone));
    case Kind::unreachable:
      return failure(Action::replace, name, obstacle.error);
  }
  return {};
}

Outcome busy_refusal(const Name& name, Undone undone) {
  return refusal(shown(name) + " is busy with another cleave run" + nothing(undone));
}

Outcome no_part_size() { return refusal("no part size given, nothing split"); }

Outcome part_is_source(const Name& part, const Name& name) {
  return refusal(shown(part) + " is " + shown(name) + " itself, nothing split");
}

Outcome case_unsure(const Name& part) {
  return refusal(
      shown(part) +
      " may be a part of another set: this folder does not say whether case tells names apart, nothing split");
}

Outcome no_room(const Name& name, std::uint64_t needed, std::uint64_t available, Undone undone) {
  std::string need = amount(static_cast<double>(needed)), have = amount(static_cast<double>(available));
  // Two different amounts can round to the same text: 1,048,600 and 1,048,580 bytes are both "1.0
  // MiB". The exact counts are added then, as the line would otherwise say that what is free
  // equals what is needed.
  if (need == have) {
    need += " (" + grouped(needed) + " bytes)";
    have += " (" + grouped(available) + " bytes)";
  }
  return refusal(std::string("not enough free space for ") + (undone == Undone::split ? "the parts of " : "") +
                 shown(name) + ": " + need + " needed, " + have + " free" + nothing(undone));
}

Outcome no_inodes(const Name& name, std::uint64_t needed, std::uint64_t available) {
  return refusal("not enough free inodes for the parts of " + shown(name) + ": " + grouped(needed) + " needed, " +
                 grouped(available) + " free" + nothing(Undone::split));
}

std::string cut_warning(const Name& first_part, const Name& base, std::uint64_t size) {
  // Only an exact match warns, as a file cut at a limit has just that size. The shift starts from
  // a 64-bit 1 because 1 << 31 does not fit a 32-bit int.
  const char* limit = size == kLargestOnFat32              ? "the most a file on FAT32 holds"
                      : size == (std::uint64_t{1} << 31) - 1 ? "the most a program without large-file support writes"
                      : size == std::uint64_t{1} << 31       ? "2 GiB, the most some FAT16 drives and older programs take"
                                                             : nullptr;
  if (!limit) return {};
  return shown(first_part) + " holds " + grouped(size) + " bytes, " + limit + ": if the set was cut there on a copy, " +
         shown(base) + " is joined wrong";
}

Outcome changed_while_split(const Name& name) {
  return refusal(shown(name) + " changed while it was split, nothing split");
}

Outcome taken_while_split(const Name& part, const Name& name) {
  return refusal(shown(part) + " appeared while " + shown(name) + " was split, nothing split");
}

Outcome no_base_name(const Name& first_part) {
  return refusal(shown(first_part) + " has no base name to join into, nothing joined");
}

Outcome incomplete(const Name& missing_part) {
  return refusal("set incomplete: " + shown(missing_part) + " is missing, nothing joined");
}

Outcome not_regular(const Name& name) { return refusal(shown(name) + " is not a regular file, nothing joined"); }

// The counts stand without commas, and the join's tests compare these lines word for word.
Outcome damaged(const Name& part, std::uint64_t holds, std::uint64_t first) {
  return refusal("set damaged: " + shown(part) + " holds " + std::to_string(holds) + " bytes, the first part " +
                 std::to_string(first) + ", nothing joined");
}

Outcome changed_while_joined(const Name& part) {
  return refusal("set damaged: " + shown(part) + " changed while it was joined, nothing joined");
}

Outcome base_changed(const Name& name) { return refusal(shown(name) + " changed while it was joined, nothing joined"); }

// The verb follows from the form of the name alone: the name of a first part means a join, any
// other a split.
std::string escaped_error(const Name* name, std::string_view reason) {
  if (!name) return "can't start: " + std::string(reason);
  return std::string(is_first_part(*name) ? "can't join " : "can't split ") + shown(*name) + ": " + std::string(reason);
}

Outcome copy_outcome(const platform::CopyResult& copy, std::uint64_t wanted, const Name& from_name, const Name& to_name,
                     const Outcome& source_changed) {
  using Stop = platform::CopyResult::Stop;
  switch (copy.stop) {
    case Stop::limit:
      return {};
    case Stop::end_of_source:
      // The end of the source is success only when the count is exact: with 10 bytes wanted, a
      // source that ends after 7 gives source_changed, while an empty part, 0 of 0, is fine.
      return copy.copied == wanted ? Outcome{} : source_changed;
    case Stop::read_failed:
      return failure(Action::read, from_name, copy.error);
    case Stop::write_failed:
      return failure(Action::write, to_name, copy.error);
    case Stop::interrupted:
      break;
  }
  return interruption();
}

// Takes a double so that rates can be shown as well as sizes.
std::string amount(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  // The unit is chosen after the rounding to what is shown (whole bytes,
  // tenths of the larger units): 1,048,575 bytes reads "1.0 MiB", not
  // "1024.0 KiB".
  auto shown = [&] { return unit == 0 ? std::round(bytes) : std::round(bytes * 10) / 10; };
  // The bound on unit keeps the index inside units, so what is past 1024 PiB stays in PiB: 2048
  // PiB reads "2048.0 PiB".
  while (shown() >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so a comma put in does not shift the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567. Stopping at three digits or fewer keeps a comma from the
  // front.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

std::string duration(double seconds) {
  // Rounded up, so that the last second left reads "1 s", never "0 s".
  auto whole = static_cast<std::uint64_t>(std::ceil(seconds > 0 ? seconds : 0));
  // The form is chosen after the rounding, so 59.5 seconds reads "1 min 00 s" and not "60 s". From
  // an hour on the seconds are dropped: 7,439 s reads "2 h 03 min".
  char text[48];
  if (whole < 60)
    std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(whole));
  else if (whole < 3600)
    std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  else
    std::snprintf(text, sizeof text, "%llu h %02llu min", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60));
  return text;
}

std::string file_summary(std::string_view name, std::uint64_t size, std::uint64_t parts_for_2,
                         std::uint64_t parts_for_3) {
  std::string line = shown_safely(name);
  line += ": ";
  // Below 1024 the amount would only repeat the count, so the count stands alone.
  line += size < 1024 ? grouped(size) + (size == 1 ? " byte" : " bytes")
                      : amount(static_cast<double>(size)) + " (" + grouped(size) + " bytes)";
  line += "; 2 makes " + grouped(parts_for_2) + (parts_for_2 == 1 ? " part" : " parts");
  line += ", 3 makes " + grouped(parts_for_3) + (parts_for_3 == 1 ? " part" : " parts");
  return line;
}

std::string later_part(std::string_view name, PartIndex index, std::string_view first_part) {
  return shown_safely(name) + " is part " + grouped(index + 1) + " of a set: to join it, give " +
         shown_safely(first_part);
}

std::string progress_line(std::uint64_t done, std::uint64_t total, double rate, PartIndex part, PartIndex parts,
                          int columns) {
  // The fields in the order they are given up when the terminal is narrow.
  std::vector<std::string> fields;
  fields.push_back(amount(static_cast<double>(done)) + (total ? " of " + amount(static_cast<double>(total)) : ""));
  // The division rounds down, so 100% shows only when done has reached total. A total of 0 means
  // unknown and must not get here as the divisor.
  if (total) fields.push_back(std::to_string(done * 100 / total) + "%");
  // At the rate so far; the rate is known from the first line on, as the
  // terminal draws that only after half a second of work.
  if (total && done < total && rate > 0) fields.push_back(duration(static_cast<double>(total - done) / rate) + " left");
  fields.push_back(amount(rate) + "/s");
  fields.push_back("part " + grouped(part + 1) + (parts ? " of " + grouped(parts) : ""));
  // The last column stays free: a line that fills it wraps on some terminals.
  std::size_t width = static_cast<std::size_t>(columns > 1 ? columns - 1 : 0);
  std::string line;
  for (const auto& field : fields) {
    std::string longer = line.empty() ? field : line + "  " + field;
    // Stops at the first field that does not fit, even if a later, shorter one would. "1.0 GiB of
    // 2.5 GiB  40%" is 23 characters: 24 columns show it, 23 show only the amounts. The fields are
    // plain ASCII, so bytes count as columns.
    if (longer.size() > width) break;
    line = longer;
  }
  return line;
}

std::string undo_line(std::uint64_t removed, std::uint64_t total) {
  // The noun follows the total and not the count removed: "1 of 20 files removed".
  return "undoing: " + grouped(removed) + " of " + grouped(total) + (total == 1 ? " file removed" : " files removed");
}

std::string interrupted_line(Undone undone, std::uint64_t removed, std::uint64_t total) {
  // Tested first for splits and joins alike, since with a total of 0 the later tests would report
  // a removal that never took place.
  if (total == 0) return "interrupted: nothing had been written";
  if (undone == Undone::joined)
    return removed >= total ? "interrupted: the partly joined file was removed"
                            : "interrupted: the partly joined file could not be removed";
  if (removed < total)
    return "interrupted: " + grouped(removed) + " of the " + grouped(total) +
           (total == 1 ? " part written was removed" : " parts written were removed");
  // Here removed has reached total, so the lines below can speak of all the parts and need no
  // total.
  if (removed == 1) return "interrupted: the 1 part written was removed";
  return "interrupted: the " + grouped(removed) + " parts written were removed";
}

std::string lone_first_part(std::string_view first_part) {
  return shown_safely(first_part) + " was the only part found: if the set had more, they are missing";
}

}  // namespace parts
