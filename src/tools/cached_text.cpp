#include "tools/cached_text.h"

#include <utility>

#include "tools/Utools.h"

namespace oskel {

TCachedText::TCachedText(Lookup lookup, std::chrono::steady_clock::duration ttl, Now now)
    : lookup_(std::move(lookup)), ttl_(ttl), now_(std::move(now)) {}

std::string TCachedText::Get() {
  std::unique_lock<std::mutex> looking(lookup_lock_, std::defer_lock);
  {
    std::lock_guard<std::mutex> g(value_lock_);
    if (has_value_ && now_() - stamp_ < ttl_) return value_;
    // Somebody is looking it up: the text it replaces serves meanwhile.
    if (has_value_ && !looking.try_lock()) return value_;
  }
  if (!looking.owns_lock()) looking.lock();  // none yet: wait for the lookup under way
  {
    std::lock_guard<std::mutex> g(value_lock_);
    if (has_value_ && now_() - stamp_ < ttl_) return value_;  // it just finished
  }
  std::string found = lookup_();
  std::lock_guard<std::mutex> g(value_lock_);
  value_ = found;
  has_value_ = true;
  stamp_ = now_();
  return found;
}

}  // namespace oskel

// The name is asked for with every event; the resolver is asked once a minute.
std::string Ttools::GetFullyQualifiedDomainName() {
  static oskel::TCachedText cache(oskel::LookUpFullyQualifiedDomainName, std::chrono::minutes(1));
  return cache.Get();
}
