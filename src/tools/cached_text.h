// A text that is costly to find and changes seldom (the host's fully qualified name, which may
// take a resolver round trip): found at most once per time-to-live, however many threads ask.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace oskel {

class TCachedText {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Lookup = std::function<std::string()>;
  using Now = std::function<TimePoint()>;

  TCachedText(
      Lookup lookup, std::chrono::steady_clock::duration ttl,
      Now now = [] { return std::chrono::steady_clock::now(); });

  // The text, looked up when there is none yet or it is older than the time-to-live. One caller
  // looks up at a time; while it does, the others get the text it replaces (they wait only when
  // there is none yet). A failed lookup's "" is kept like any other text.
  std::string Get();

 private:
  const Lookup lookup_;
  const std::chrono::steady_clock::duration ttl_;
  const Now now_;
  std::mutex lookup_lock_;  // held while looking up; taken before value_lock_, never after
  std::mutex value_lock_;
  bool has_value_ = false;
  std::string value_;
  TimePoint stamp_{};
};

// The host's fully qualified name as the system's resolver gives it now; "" when it cannot.
std::string LookUpFullyQualifiedDomainName();

}  // namespace oskel
