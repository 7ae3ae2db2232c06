#include "parts/outcome.h"

#include "platform/error.h"

namespace parts {

Outcome failure(std::string_view verb, const platform::Name& name, int system_error) {
  std::string line = "can't ";
  line.append(verb).append(" ").append(platform::printable(name)).append(": ");
  line.append(platform::describe_error(system_error));
  return {line, 0};
}

Outcome refusal(std::string_view what) { return {std::string(what), 0}; }

}  // namespace parts
