// What the Windows layer decides from what the system answers, kept apart
// from the calls so that the tests can feed each decision every answer,
// also those that only a Windows release or volume Wine does not have gives.
#pragma once

#include <windows.h>

#include "platform/files.h"

namespace platform {

// Information classes that the headers name only for new enough Windows
// targets; the numbers are fixed.
inline constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
inline constexpr auto kFileCaseSensitiveInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(23);

inline constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// FILE_RENAME_FLAG_REPLACE_IF_EXISTS and FILE_RENAME_FLAG_POSIX_SEMANTICS.
inline constexpr DWORD kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2;

// FILE_DISPOSITION_FLAG_DELETE and FILE_DISPOSITION_FLAG_POSIX_SEMANTICS:
// the name goes at once, even while other handles keep the file.
inline constexpr DWORD kDispositionDelete = 0x1, kDispositionPosixSemantics = 0x2;

// True when a rename through FileRenameInfoEx failed only because it is not
// offered (Windows before 10, early releases of 10, FAT and exFAT, many
// shares, Wine), so that the plain rename is the one to try; a real refusal
// (access denied, a sharing violation) is the answer as it is.
bool rename_ex_not_offered(DWORD error);

// The same answers to FileDispositionInfoEx: where it is not offered, a
// removed name is freed by a rename to a hidden name of its own first.
inline bool delete_ex_not_offered(DWORD error) { return rename_ex_not_offered(error); }

// True when name has the shape of an 8.3 short name (at most 8 characters,
// a dot and at most 3), which a volume that keeps short names may resolve
// to another file whose long name is something else ("ABCDEF~1.C00" for
// "abcdefghij.c0001"): such a name is only taken when the file it opens
// has it as its long name.
bool may_be_short_name(NameView name);

// True when asked, a name opened, is not the long name found of the file it
// opened (the last component of FileNameInfo), compared as the volume
// compares names: case-blind. Then asked is that file's short name.
bool opened_by_short_name(NameView asked, NameView found);

// How a folder compares names, from its answer to FileCaseSensitiveInfo
// (answered, and the flags it gave). A folder that cannot answer (Windows
// before 10 1803, FAT, shares, Wine) is unknown: a Samba share of a Linux
// folder, or Wine's own folders, keep F and f apart all the same.
FolderCase folder_case_answered(bool answered, ULONG flags);

// How a new file must be made to carry what a file it will replace keeps
// on disk: the attributes to create it with (encryption must be there before
// the first byte, or plaintext reaches the disk) and whether to turn on
// compression while it is still empty.
struct CarriedStorage {
  DWORD create_attributes = FILE_ATTRIBUTE_NORMAL;
  bool compress = false;
};
CarriedStorage storage_to_carry(DWORD replaced_attributes);

// How File::access_list keeps what a file carries in the string the
// shared code holds: a byte for how its list is set, a byte of storage,
// then the list itself.
inline constexpr char kNoList = 'N', kWholeList = 'P', kOwnEntries = 'E';
inline constexpr char kEncrypted = 0x1, kCompressed = 0x2;

// How a new file made from others (a part from its source, a joined file
// from its parts) is stored, given whether any of them is encrypted or
// compressed and the flags of the new file's volume
// (GetVolumeInformationByHandleW): encrypted where one of them is, as its
// bytes are private and only a file's creation can give encryption;
// refused where it must be and the volume cannot encrypt (FAT, exFAT,
// many shares, Wine), as its bytes would reach the disk in plaintext;
// compressed where one of them is, none is encrypted (a file cannot be
// both) and the volume compresses; else plain, which is all compression
// the volume lacks costs.
enum class NewFileStorage { plain, encrypted, compressed, refused };
NewFileStorage storage_of_new_file(bool any_encrypted, bool any_compressed, DWORD volume_flags);

// Which part of a file's access list (DACL) a file made from it carries,
// given the list's control flags, whether there is a list at all, and how
// many of its entries are the file's own (not inherited from its folder).
// A protected list is carried whole: its owner shut out what the folder
// passes on. The entries of its own are carried in a list that inherits:
// a new file beside it inherits the same. A list made up from other
// permissions (Wine's, or a share's mapping of POSIX modes: neither
// protected nor taking part in inheritance) is that system's to keep, and
// no list (which lets everyone in) is not carried either: nothing is.
enum class CarriedList { none, whole, own_entries };
CarriedList access_list_to_carry(SECURITY_DESCRIPTOR_CONTROL control, bool has_list, DWORD own_entries);

// The most writers worth running at once on a volume whose file system
// has the name file_system (GetVolumeInformationByHandleW) and which is
// remote or not (a share, a mapped drive): one on FAT, FAT32 and exFAT,
// which serve writes through one allocation table, and on a share, with a
// server between the writers and the disk; 0 (no bound) elsewhere.
unsigned writers_for_volume(NameView file_system, bool remote);

// True when a link (a name-surrogate reparse point) owned by owner is the
// running user's own: owned by the user, or by the owner the user's token
// gives new files (the Administrators group for an elevated administrator).
bool link_is_own(PSID owner, PSID user, PSID default_owner);

// True when the console of the process is a window of its own, opened for
// it (a double-click in Explorer), given GetConsoleProcessList's count: the
// window closes with the process, so the usage line needs a wait to be read.
bool console_is_own_window(DWORD attached_processes);

}  // namespace platform
