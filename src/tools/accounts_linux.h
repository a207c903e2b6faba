// Account and group names of ids, as the system's user database (NSS) gives them, remembered for a
// short while: a busy sensor names the same few owners thousands of times a second, and each
// lookup reads /etc/passwd or asks a directory service.
#pragma once

#include <cstdint>
#include <string>

namespace oskel {

// The account name of `uid`; "" when no account has it. Thread-safe.
std::string AccountNameOf(uint32_t uid);
// The name of group `gid`; "" when no group has it. Thread-safe.
std::string GroupNameOf(uint32_t gid);

}  // namespace oskel
