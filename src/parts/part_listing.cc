#include "parts/part_listing.h"

#include "platform/files.h"
#include "platform/folder_case.h"

namespace parts {

int list_parts(const Name& name, const std::function<void(PartIndex, const Name&)>& each) {
  Name directory = platform::directory_of(name);
  Name file = platform::file_name_of(name);
  // In a folder that tells F from f, F's parts are no part of f's set.
  const bool case_sensitive = platform::folder_is_case_sensitive(directory);
  return platform::list_directory(directory, [&](const Name& entry) {
    if (auto index = part_index(file, entry, case_sensitive)) each(*index, directory + entry);
  });
}

}  // namespace parts
