#include "parts/part_listing.h"

#include "platform/folder_case.h"

namespace parts {

int list_parts(const platform::Directory& folder, const Name& set_entry, bool case_sensitive,
               const std::function<void(PartIndex, const Name&)>& each) {
  // In a folder that tells F from f, F's parts are no part of f's set.
  // Every part's name starts with the set's: the listing may pass over the
  // other names of a crowded folder before a Name is made of them.
  return folder.list(
      [&](const Name& entry) {
        if (auto index = part_index(set_entry, entry, case_sensitive)) each(*index, entry);
      },
      set_entry, case_sensitive);
}

bool taken_for_a_first_part(const Name& name) {
  if (is_first_part(name)) return true;
  if (!platform::names_match(name_extension(name), platform::name_from_ascii(kFirstPartSuffix), false)) return false;
  const platform::Directory folder = platform::Directory::of(name);
  return folder && folder.folder_case() == platform::FolderCase::blind;
}

}  // namespace parts
