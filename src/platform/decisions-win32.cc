#include "platform/decisions-win32.h"

namespace platform {

bool rename_ex_not_offered(DWORD error) {
  // ERROR_INVALID_PARAMETER: an information class the system does not know;
  // ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED: one the volume or the
  // server does not take; ERROR_CALL_NOT_IMPLEMENTED: Wine.
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

bool may_be_short_name(NameView name) {
  const std::size_t dot = name.find(L'.');
  const NameView base = name.substr(0, dot);
  const NameView extension = dot == NameView::npos ? NameView() : name.substr(dot + 1);
  // The short names Windows makes hold no space and end in no dot (which
  // Wine drops from the long name it gives back, too).
  return !base.empty() && base.size() <= 8 && extension.size() <= 3 && extension.find(L'.') == NameView::npos &&
         name.find(L' ') == NameView::npos && name.back() != L'.';
}

bool opened_by_short_name(NameView asked, NameView found) {
  // A system that gives no name back leaves nothing to compare.
  if (found.empty()) return false;
  return CompareStringOrdinal(asked.data(), static_cast<int>(asked.size()), found.data(), static_cast<int>(found.size()),
                              TRUE) != CSTR_EQUAL;
}

FolderCase folder_case_answered(bool answered, ULONG flags) {
  if (!answered) return FolderCase::unknown;
  // FILE_CS_FLAG_CASE_SENSITIVE_DIR
  return (flags & 0x1) != 0 ? FolderCase::sensitive : FolderCase::blind;
}

CarriedStorage storage_to_carry(DWORD replaced_attributes) {
  CarriedStorage carried;
  // A folder or a link at the name is not a file whose storage is carried.
  if (replaced_attributes == INVALID_FILE_ATTRIBUTES ||
      (replaced_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return carried;
  if (replaced_attributes & FILE_ATTRIBUTE_ENCRYPTED) carried.create_attributes = FILE_ATTRIBUTE_ENCRYPTED;
  // An encrypted file cannot be compressed as well.
  carried.compress =
      (replaced_attributes & FILE_ATTRIBUTE_COMPRESSED) && !(replaced_attributes & FILE_ATTRIBUTE_ENCRYPTED);
  return carried;
}

NewFileStorage storage_of_new_file(bool any_encrypted, bool any_compressed, DWORD volume_flags) {
  if (any_encrypted)
    return (volume_flags & FILE_SUPPORTS_ENCRYPTION) ? NewFileStorage::encrypted : NewFileStorage::refused;
  if (any_compressed && (volume_flags & FILE_FILE_COMPRESSION)) return NewFileStorage::compressed;
  return NewFileStorage::plain;
}

CarriedList access_list_to_carry(SECURITY_DESCRIPTOR_CONTROL control, bool has_list, DWORD own_entries) {
  if (!has_list || !(control & SE_DACL_PRESENT)) return CarriedList::none;
  if (control & SE_DACL_PROTECTED) return CarriedList::whole;
  if ((control & SE_DACL_AUTO_INHERITED) && own_entries > 0) return CarriedList::own_entries;
  return CarriedList::none;
}

unsigned writers_for_volume(NameView file_system, bool remote) {
  if (remote) return 1;
  for (NameView one_at_a_time : {NameView(L"FAT"), NameView(L"FAT32"), NameView(L"exFAT")})
    if (CompareStringOrdinal(file_system.data(), static_cast<int>(file_system.size()), one_at_a_time.data(),
                             static_cast<int>(one_at_a_time.size()), TRUE) == CSTR_EQUAL)
      return 1;
  return 0;
}

bool link_is_own(PSID owner, PSID user, PSID default_owner) {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  return (user != nullptr && EqualSid(owner, user)) || (default_owner != nullptr && EqualSid(owner, default_owner));
}

bool console_is_own_window(DWORD attached_processes) { return attached_processes == 1; }

}  // namespace platform
