#include "parts/messages.h"

#include <string>

#include "platform/error.h"

namespace parts {
namespace {

std::string shown(const Name& name) { return platform::printable(name); }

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
    case Action::replace:
      return "replace";
    case Action::remove_old_part:
      return "remove the old part";
    case Action::read_folder_of:
      return "read the folder of";
  }
  return "use";
}

// "can't <verb> <name>: <the system's reason>".
Outcome failure_to(std::string_view verb, const Name& name, int system_error) {
  std::string line = "can't ";
  line.append(verb).append(" ").append(shown(name)).append(": ");
  if (system_error == platform::kLinkOfAnotherUser)
    line.append("a link of another user");
  else if (system_error == platform::kLinkOnToAnotherUsersLink)
    line.append("it leads through a link of another user");
  else
    line.append(platform::describe_error(system_error));
  return {line, 0};
}

}  // namespace

Outcome failure(Action action, const Name& name, int system_error) {
  return failure_to(worded(action), name, system_error);
}

Outcome answer_unreadable(int system_error) {
  return failure_to("read the answer from", platform::name_from_ascii("standard input"), system_error);
}

Outcome open_failure(const Name& name, int system_error, Undone undone) {
  if (system_error == platform::kLinkOfAnotherUser)
    return refusal(shown(name) + " is a link of another user" + nothing(undone));
  return failure(Action::open, name, system_error);
}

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

Outcome changed_while_split(const Name& name) {
  return refusal(shown(name) + " changed while it was split, nothing split");
}

Outcome no_base_name(const Name& first_part) {
  return refusal(shown(first_part) + " has no base name to join into, nothing joined");
}

Outcome incomplete(const Name& missing_part) {
  return refusal("set incomplete: " + shown(missing_part) + " is missing, nothing joined");
}

Outcome not_regular(const Name& name) { return refusal(shown(name) + " is not a regular file, nothing joined"); }

Outcome damaged(const Name& part, std::uint64_t holds, std::uint64_t first) {
  return refusal("set damaged: " + shown(part) + " holds " + std::to_string(holds) + " bytes, the first part " +
                 std::to_string(first) + ", nothing joined");
}

Outcome changed_while_joined(const Name& part) {
  return refusal("set damaged: " + shown(part) + " changed while it was joined, nothing joined");
}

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

}  // namespace parts
