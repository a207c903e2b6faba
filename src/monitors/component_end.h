// How a monitor ends its kit component.
#pragma once

#include <memory>

namespace oskel::monitors {

// Stops the component's filter (what its source took from the system is handed on or counted
// first). Never throws.
template <class TComponent>
void StopQuietly(TComponent& component) noexcept {
  try {
    component.StopFilter();
  } catch (...) {
  }
}

// Stops the component's filter while `component` still holds it, so a handler in progress can
// reach the component through its owner until the stop returns; then destroys it. Never throws.
template <class TComponent>
void StopAndRelease(std::unique_ptr<TComponent>& component) noexcept {
  if (!component) return;
  StopQuietly(*component);
  component.reset();
}

}  // namespace oskel::monitors
