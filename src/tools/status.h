// One status type for errors inside the core. The named operations of the system keep their own
// failure values at their boundary ("", "none", 0 ...); Status is what travels between our layers.
#pragma once

#include <string>
#include <utility>

namespace oskel {

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // One readable line saying what failed; empty when ok().
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

}  // namespace oskel
