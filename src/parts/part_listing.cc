#include "parts/part_listing.h"

namespace parts {

int list_parts(const platform::Directory& folder, const Name& set_entry, bool case_sensitive,
               const std::function<void(PartIndex, const Name&)>& each) {
  // In a folder that tells F from f, F's parts are no part of f's set.
  return folder.list([&](const Name& entry) {
    if (auto index = part_index(set_entry, entry, case_sensitive)) each(*index, entry);
  });
}

}  // namespace parts
