/*
 * Pairs vanished and appeared subkey names whose fingerprints match one to one into renames, and
 * turns each rename into the open, rename, result and close records the registry component takes.
 * FindRegRenames groups each side's changed names by content and accepts a pair only when both
 * groups hold exactly one key.
 */
#include "filter/windows/reg_rename_diff.h"

#include <map>
#include <set>

std::vector<RRegRename> FindRegRenames(const std::vector<RRegSubkey>& before,
                                       const std::vector<RRegSubkey>& after) {
  std::set<std::string> before_names, after_names;
  for (const RRegSubkey& k : before) before_names.insert(k.Name);
  for (const RRegSubkey& k : after) after_names.insert(k.Name);

  // Content -> the names that vanished / appeared with it.
  std::map<std::string, std::vector<const RRegSubkey*>> vanished, appeared;
  for (const RRegSubkey& k : before) {
    // Only names missing from `after` count as vanished; a name on both sides is never a rename.
    if (!after_names.count(k.Name)) vanished[k.Fingerprint].push_back(&k);
  }
  for (const RRegSubkey& k : after) {
    if (!before_names.count(k.Name)) appeared[k.Fingerprint].push_back(&k);
  }

  std::vector<RRegRename> renames;
  for (const RRegSubkey& k : after) {
    auto a = appeared.find(k.Fingerprint);
    // Requiring that this very key is the only one that appeared with its content reports each
    // rename once, in after's order. Two empty keys vanishing while one empty key appears give a
    // vanished group of 2, so no rename.
    if (a == appeared.end() || a->second.size() != 1 || a->second.front() != &k) continue;
    auto v = vanished.find(k.Fingerprint);
    if (v == vanished.end() || v->second.size() != 1) continue;
    renames.push_back({v->second.front()->Name, k.Name});
  }
  return renames;
}

std::vector<RRegOperation> RegRenameOperations(int64_t handle, const std::string& parent,
                                               const RRegRename& rename) {
  RRegOperation open;
  open.Kind = TRegOperation::BeforeOpenKey;
  open.KeyHandle = handle;
  // A parent \REGISTRY\MACHINE\X and an old name A give \REGISTRY\MACHINE\X\A.
  open.FullName = parent + "\\" + rename.OldName;

  // The later records are copies, so they share the handle and the old full name.
  RRegOperation before = open;
  before.Kind = TRegOperation::BeforeRenameKey;
  before.NewName = rename.NewName;

  RRegOperation after = before;
  after.Kind = TRegOperation::AfterRenameKey;
  // Status 0 is success.
  after.Status = 0;

  RRegOperation close = open;
  close.Kind = TRegOperation::CloseKey;
  return {open, before, after, close};
}
