// The Windows registry source's watch for key renames, which Microsoft-Windows-Kernel-Registry does
// not report: RegNotifyChangeKeyValue (REG_NOTIFY_CHANGE_NAME, with the subtree) on the Run keys
// the registry monitor's rules name, and a listing of each key's subkeys taken again whenever it
// fires; two listings are paired into renames by filter/windows/reg_rename_diff.h.
//
// Watched: Run and RunOnce under SOFTWARE\Microsoft\Windows\CurrentVersion and their
// SOFTWARE\Wow6432Node twins, of HKEY_LOCAL_MACHINE and of every user hive loaded under
// HKEY_USERS (its *_Classes hives excepted); hives loaded later are picked up, since HKEY_USERS is
// watched for new subkeys too. A key that does not exist when its hive is first seen is not
// watched; a watched key that is deleted is dropped.
//
// Each rename is handed to `deliver` as the component's operations (RegRenameOperations): the
// subkey opened by its old full name (\REGISTRY\MACHINE\..., \REGISTRY\USER\<SID>\...), renamed,
// its success, closed, on handle numbers of the watch's own (small numbers, which no kernel key
// object has). The watch cannot know who renamed the key: originator process 0, name "".
//
// Threads: one of its own, which registers every notification itself (a registration lives as long
// as its registering thread) and calls `deliver`. Reads only: KEY_NOTIFY, KEY_ENUMERATE_SUB_KEYS,
// KEY_QUERY_VALUE, which any user holds on these keys.
#pragma once

#include <functional>
#include <memory>

#include "filter/cbregistry_source.h"
#include "tools/status.h"

class TRegRenameWatch {
 public:
  using TDeliver = std::function<void(const RRegOperation&)>;

  explicit TRegRenameWatch(TDeliver deliver);
  // Stops the thread: once it returns, `deliver` is not called again.
  ~TRegRenameWatch();
  TRegRenameWatch(const TRegRenameWatch&) = delete;
  TRegRenameWatch& operator=(const TRegRenameWatch&) = delete;

  // Opens the keys, starts the thread and returns once every key's first listing is taken, so a
  // rename made after Start is seen. An error (and no thread) when no key could be watched.
  oskel::Status Start();
  // Keys being watched (not counting HKEY_USERS itself).
  size_t Watched() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
