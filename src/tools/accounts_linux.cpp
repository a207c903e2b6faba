#include "tools/accounts_linux.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "tools/expiring_cache.h"

namespace oskel {

namespace {

// Long enough to spare the user database a storm of lookups, short enough that a renamed or new
// account shows within a minute.
constexpr auto kNameLife = std::chrono::seconds(30);
constexpr size_t kMaxNames = 4096;

// getpwuid_r / getgrgid_r with a buffer that grows on ERANGE. "" when no entry has the id.
template <typename Record, typename Lookup, typename NameOf>
std::string LookUp(uint32_t id, Lookup lookup, NameOf name_of) {
  std::vector<char> buf(1024);
  for (;;) {
    Record record{};
    Record* found = nullptr;
    int err = lookup(id, &record, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (err != 0 || found == nullptr) return "";
    return name_of(*found);
  }
}

}  // namespace

std::string AccountNameOf(uint32_t uid) {
  static TExpiringCache<uint32_t, std::string> cache(kNameLife, kMaxNames);
  return cache.Get(uid, [](uint32_t id) {
    return LookUp<struct passwd>(
        id,
        [](uint32_t i, passwd* r, char* b, size_t n, passwd** f) {
          return getpwuid_r(static_cast<uid_t>(i), r, b, n, f);
        },
        [](const passwd& p) { return std::string(p.pw_name ? p.pw_name : ""); });
  });
}

std::string GroupNameOf(uint32_t gid) {
  static TExpiringCache<uint32_t, std::string> cache(kNameLife, kMaxNames);
  return cache.Get(gid, [](uint32_t id) {
    return LookUp<struct group>(
        id,
        [](uint32_t i, group* r, char* b, size_t n, group** f) {
          return getgrgid_r(static_cast<gid_t>(i), r, b, n, f);
        },
        [](const group& g) { return std::string(g.gr_name ? g.gr_name : ""); });
  });
}

}  // namespace oskel
