// Key renames told from two listings of a key's subkeys, for the Windows registry source's watch
// of the Run keys (filter/windows/reg_rename_watch.h): Kernel-Registry has no rename event, and a
// change notification says only that some subkey name changed. Portable: no OS header, so the
// pairing is tested everywhere.
//
// A rename keeps the key whole: its values and its subkeys move with it. So between two listings a
// subkey name that vanished and one that appeared are one rename when their contents
// (`Fingerprint`: the values, names, types and data, and the names of the subkeys) are the same,
// and no other vanished or appeared name has that content; anything else is a deletion and a
// creation, and is not a rename. Where this is wrong:
// - a key deleted and another created with the very same content between two listings (a copy
//   then a delete, as older registry editors rename) is taken for a rename; it is one in effect;
// - a key renamed and then changed before the listing is taken, or renamed while a second key of
//   identical content (two empty keys, say) is renamed or replaced in the same interval, is not
//   paired: no rename is reported;
// - a key renamed onto the name of a key deleted in the same interval looks like a change of that
//   key's content, and a key renamed away and back shows no change at all: neither is reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/cbregistry_source.h"

struct RRegSubkey {
  std::string Name;
  std::string Fingerprint;  // the content; equal for keys that only differ by name
};

struct RRegRename {
  std::string OldName;
  std::string NewName;
};

// The renames between two listings of one key's subkeys, in the order of `after`. Names are
// compared exactly (a change of letter case is a rename too).
std::vector<RRegRename> FindRegRenames(const std::vector<RRegSubkey>& before,
                                       const std::vector<RRegSubkey>& after);

// What the component is given for one rename of a subkey of `parent` (a full name in the form the
// kernel gives, \REGISTRY\MACHINE\...): the subkey opened on `handle` by its old name, renamed,
// the rename's success, the handle closed. The originator is unknown to a watch: process 0, "".
std::vector<RRegOperation> RegRenameOperations(int64_t handle, const std::string& parent,
                                               const RRegRename& rename);
