#include "filter/windows/reg_rename_watch.h"

#include "tools/windows.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filter/windows/reg_rename_diff.h"

namespace {

namespace win = oskel::win;

// Below each hive's root.
constexpr const char* kRunKeys[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
};
constexpr REGSAM kWatchAccess =
    KEY_NOTIFY | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_WOW64_64KEY;
// WaitForMultipleObjects takes 64 handles: the stop event, HKEY_USERS, and the keys.
constexpr size_t kMaxKeys = MAXIMUM_WAIT_OBJECTS - 2;
constexpr DWORD kMaxName = 16384;  // the registry's limit on a key or value name, in characters
constexpr DWORD kMaxValueBytes = 4 << 20;  // no value is larger (the registry's limit: about 1 MB)

// With the subtree: a rename is signalled on whichever key the system chooses (wine signals the
// renamed key itself, not its parent); a name change deeper down only costs a listing.
bool Arm(HKEY key, HANDLE event) {
  return ::RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME, event, TRUE) ==
         ERROR_SUCCESS;
}

std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  std::vector<wchar_t> name(kMaxName + 1);
  for (DWORD i = 0;; ++i) {
    DWORD size = kMaxName + 1;
    const LSTATUS rc =
        ::RegEnumKeyExW(key, i, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS, or the key went away
    names.push_back(win::WideToUtf8(std::wstring_view(name.data(), size)));
  }
  return names;
}

// The subkey's content: its values (name, type, data) and its own subkeys' names, sorted, so a
// copy of the key gives the same text as the key itself.
std::string Fingerprint(HKEY parent, const std::string& subkey) {
  win::TRegKey key;
  if (::RegOpenKeyExW(parent, win::Utf8ToWide(subkey).c_str(), 0,
                      KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, key.put()) != ERROR_SUCCESS) {
    return "\x01unreadable";  // never equal to a readable key's content
  }
  std::vector<std::string> parts;
  std::vector<wchar_t> name(kMaxName + 1);
  std::vector<BYTE> data(4096);
  for (DWORD i = 0;;) {
    DWORD name_size = kMaxName + 1, data_size = static_cast<DWORD>(data.size()), type = 0;
    const LSTATUS rc = ::RegEnumValueW(key.get(), i, name.data(), &name_size, nullptr, &type,
                                       data.data(), &data_size);
    if (rc == ERROR_MORE_DATA && data_size > data.size() && data_size <= kMaxValueBytes) {
      data.resize(data_size);
      continue;  // the same index again, with room
    }
    if (rc != ERROR_SUCCESS) break;
    std::string part = "v" + win::WideToUtf8(std::wstring_view(name.data(), name_size));
    part += '\0' + std::to_string(type) + '\0';
    part.append(reinterpret_cast<const char*>(data.data()), data_size);
    parts.push_back(std::move(part));
    ++i;
  }
  for (std::string& n : SubkeyNames(key.get())) parts.push_back("k" + n);
  std::sort(parts.begin(), parts.end());
  std::string text;
  for (const std::string& p : parts) text += std::to_string(p.size()) + ':' + p;
  return text;
}

std::vector<RRegSubkey> Listing(HKEY key) {
  std::vector<RRegSubkey> listing;
  for (std::string& name : SubkeyNames(key)) {
    std::string fingerprint = Fingerprint(key, name);
    listing.push_back({std::move(name), std::move(fingerprint)});
  }
  return listing;
}

struct RWatchedKey {
  std::string full_name;  // \REGISTRY\...
  win::TRegKey key;
  win::TUniqueHandle event;
  std::vector<RRegSubkey> listing;
};

}  // namespace

struct TRegRenameWatch::TImpl {
  TDeliver deliver;
  win::TUniqueHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  win::TUniqueHandle users_event{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  win::TRegKey users;
  std::set<std::string> hives;  // user hives whose keys were looked for
  std::vector<RWatchedKey> keys;
  int64_t next_handle = 1;

  mutable std::mutex mu;  // guards `ready`, `watched`
  std::condition_variable ready_cv;
  bool ready = false;
  size_t watched = 0;
  std::thread thread;

  // Opens the keys of one hive that exist (each opened once).
  void OpenHive(HKEY root, const std::string& below_root, const std::string& kernel_prefix) {
    for (const char* run : kRunKeys) {
      if (keys.size() >= kMaxKeys) return;
      const std::string path = below_root.empty() ? run : below_root + "\\" + run;
      RWatchedKey w;
      if (::RegOpenKeyExW(root, win::Utf8ToWide(path).c_str(), 0, kWatchAccess, w.key.put()) !=
          ERROR_SUCCESS) {
        continue;
      }
      w.full_name = kernel_prefix + path;
      w.event.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
      if (w.event) keys.push_back(std::move(w));
    }
  }

  // The keys of the user hives not seen yet.
  void OpenNewUserHives() {
    for (const std::string& sid : SubkeyNames(HKEY_USERS)) {
      if (sid.size() > 8 && sid.compare(sid.size() - 8, 8, "_Classes") == 0) continue;
      if (hives.insert(sid).second) OpenHive(HKEY_USERS, sid, "\\REGISTRY\\USER\\");
    }
  }

  // Armed before listing: a change after the listing fires the event.
  static bool ArmAndList(RWatchedKey* w) {
    if (!Arm(w->key.get(), w->event.get())) return false;
    w->listing = Listing(w->key.get());
    return true;
  }

  void Changed(RWatchedKey* w) {
    const std::vector<RRegSubkey> before = std::move(w->listing);
    if (!ArmAndList(w)) {
      w->key.reset();  // the key itself went away: dropped below
      return;
    }
    for (const RRegRename& r : FindRegRenames(before, w->listing)) {
      for (const RRegOperation& op : RegRenameOperations(next_handle, w->full_name, r)) {
        try {
          deliver(op);
        } catch (...) {
          // A handler's failure loses this event only.
        }
      }
      ++next_handle;
    }
  }

  void ArmNew(size_t from) {
    for (size_t i = from; i < keys.size(); ++i) {
      if (!ArmAndList(&keys[i])) keys[i].key.reset();
    }
    DropGone();
  }

  void Run() {
    if (users) Arm(users.get(), users_event.get());
    ArmNew(0);
    {
      std::lock_guard<std::mutex> g(mu);
      ready = true;
      watched = keys.size();
    }
    ready_cv.notify_all();

    for (;;) {
      std::vector<HANDLE> waits = {stop.get(), users_event.get()};
      for (const RWatchedKey& w : keys) waits.push_back(w.event.get());
      const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(),
                                               FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
      const size_t at = r - WAIT_OBJECT_0;
      if (at == 1) {  // a hive loaded (or unloaded: its keys' own registrations end)
        Arm(users.get(), users_event.get());
        const size_t from = keys.size();
        OpenNewUserHives();
        ArmNew(from);
      } else if (at >= 2 && at - 2 < keys.size()) {
        Changed(&keys[at - 2]);
        DropGone();
      }
      std::lock_guard<std::mutex> g(mu);
      watched = keys.size();
    }
  }

  void DropGone() {
    keys.erase(std::remove_if(keys.begin(), keys.end(), [](const RWatchedKey& w) { return !w.key; }),
               keys.end());
  }
};

TRegRenameWatch::TRegRenameWatch(TDeliver deliver) : impl_(std::make_unique<TImpl>()) {
  impl_->deliver = std::move(deliver);
}

TRegRenameWatch::~TRegRenameWatch() {
  if (impl_->thread.joinable()) {
    ::SetEvent(impl_->stop.get());
    impl_->thread.join();
  }
}

oskel::Status TRegRenameWatch::Start() {
  TImpl& s = *impl_;
  if (!s.stop || !s.users_event) {
    return oskel::Status::Error("key rename watch: cannot create an event: " +
                                win::Win32ErrorText(::GetLastError()));
  }
  s.OpenHive(HKEY_LOCAL_MACHINE, "", "\\REGISTRY\\MACHINE\\");
  // Without it, hives loaded later are not watched; the others are.
  ::RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_NOTIFY | KEY_ENUMERATE_SUB_KEYS, s.users.put());
  s.OpenNewUserHives();
  if (s.keys.empty()) {
    return oskel::Status::Error("key rename watch: none of the Run keys can be opened");
  }
  s.thread = std::thread([&s] { s.Run(); });
  std::unique_lock<std::mutex> l(s.mu);
  s.ready_cv.wait(l, [&s] { return s.ready; });
  if (s.watched == 0) {
    l.unlock();
    ::SetEvent(s.stop.get());
    s.thread.join();
    return oskel::Status::Error("key rename watch: no Run key accepts a change notification");
  }
  return oskel::Status::Ok();
}

size_t TRegRenameWatch::Watched() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->watched;
}
