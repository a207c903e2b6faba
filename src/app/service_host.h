// The Windows service host: Oskel.exe started by the service control manager. The service object
// (TOskel_Travune) does not know who started it; this host and the console's `run` drive the
// same body (RunSensorLoop).
#pragma once

#include "service/settings.h"

namespace oskel::app {

inline constexpr wchar_t kServiceName[] = L"Oskel_Travune";
inline constexpr wchar_t kServiceDisplayName[] = L"Travune";

// Connects to the service control manager and runs the service until it is stopped; the exit
// code. Started from a console instead, the connection fails (after about 10 s under wine) and
// one line on stderr points to `Oskel.exe run`.
int RunServiceHost(const TServiceSettings& settings);

}  // namespace oskel::app
