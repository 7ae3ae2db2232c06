#include "parts/part_listing.h"

namespace parts {

int list_parts(const platform::Directory& folder, const Name& set_entry,
               const std::function<void(PartIndex, const Name&)>& each) {
  return folder.list([&](const Name& entry) {
    if (auto index = part_index(set_entry, entry)) each(*index, entry);
  });
}

}  // namespace parts
