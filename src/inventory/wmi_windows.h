// WMI and COM for the Windows host facts: one query of root\CIMV2 walked object by object. COM is
// initialised on each calling thread the first time it asks (single-threaded apartment, or the
// apartment the thread already has).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/windows.h"
// clang-format off
#include <wbemidl.h>
// clang-format on

namespace oskel::inventory {

// Reads properties of one returned object. Values are UTF-8; std::nullopt when the property is
// missing, null or of another kind.
class TWmiObject {
 public:
  explicit TWmiObject(IWbemClassObject* object) : object_(object) {}
  // A string property; a 64-bit number (which WMI hands over as text) reads as its digits.
  std::optional<std::string> Text(const wchar_t* name) const;
  // The elements of a string array property; empty when missing or null.
  std::vector<std::string> TextArray(const wchar_t* name) const;
  std::optional<bool> Bool(const wchar_t* name) const;

 private:
  IWbemClassObject* object_;
};

// Runs `wql` (forward-only) against root\CIMV2 on the local computer and calls `each` for every
// object in the order WMI returns them. false when COM, the connection or the query fails; an
// enumeration that breaks part-way keeps what `each` has seen and returns true.
bool WmiQuery(const wchar_t* wql, const std::function<void(const TWmiObject&)>& each);

}  // namespace oskel::inventory
