// What the platform files of TFileHelp share: the failure value of GetMimeType, and the guard that
// turns any failure of an operation into its failure value.
#pragma once

#include <new>
#include <string>

inline constexpr const char* kUnknownMime = "Unknown MIME type";

// Runs `f`; any failure but running out of memory gives `fallback`.
template <class F>
std::string Guarded(F&& f, const char* fallback = "") {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return fallback;
  }
}
