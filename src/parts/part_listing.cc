#include "parts/part_listing.h"

#include "platform/files.h"

namespace parts {

int list_parts(const Name& name, const std::function<void(PartIndex, const Name&)>& each) {
  Name directory = platform::directory_of(name);
  Name file = platform::file_name_of(name);
  return platform::list_directory(directory, [&](const Name& entry) {
    if (auto index = part_index(file, entry)) each(*index, directory + entry);
  });
}

}  // namespace parts
