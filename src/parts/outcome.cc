/*
 * Turns a failed step or an obstacle into an Outcome whose error is one line, with the file's name
 * passed through platform::printable. failure words a system error and refusal wraps a finished
 * sentence; the other functions choose between these two. interrupted_by stays 0 throughout, so
 * ok() depends on the text alone.
 */
#include "parts/outcome.h"

#include "platform/error.h"

namespace parts {

Outcome failure(std::string_view verb, const platform::Name& name, int system_error) {
  std::string line = "can't ";
  line.append(verb).append(" ").append(platform::printable(name)).append(": ");
  line.append(platform::describe_error(system_error));
  return {line, 0};
}

Outcome open_failure(const platform::Name& name, int system_error, std::string_view undone) {
  // This reason is worded as a refusal that also says what was left undone, as in "f is a link of
  // another user, nothing split"; other errors drop undone.
  if (system_error == platform::kLinkOfAnotherUser)
    return refusal(platform::printable(name) + " is a link of another user, nothing " + std::string(undone));
  return failure("open", name, system_error);
}

Outcome refusal(std::string_view what) { return {std::string(what), 0}; }

Outcome obstacle_refusal(const platform::Obstacle& obstacle, const platform::Name& name, std::string_view undone) {
  using Kind = platform::Obstacle::Kind;
  switch (obstacle.kind) {
    // An empty Outcome is success to ok(), so no obstacle lets the caller go on.
    case Kind::none:
      return {};
    case Kind::directory:
      return failure("create", name, obstacle.error);
    case Kind::read_only:
      return refusal(platform::printable(name) + " is read-only, nothing " + std::string(undone));
    case Kind::in_use:
      return refusal(platform::printable(name) + " is in use by another program, nothing " + std::string(undone));
    case Kind::unreachable:
      return failure("replace", name, obstacle.error);
  }
  return {};
}

Outcome busy_refusal(const platform::Name& name, std::string_view undone) {
  return refusal(platform::printable(name) + " is busy with another cleave run, nothing " + std::string(undone));
}

}  // namespace parts
