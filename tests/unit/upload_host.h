// The host identity the upload tests wrap their events with.
#pragma once

#include "inventory/UComputer.h"

namespace oskel::test {

inline TComInfo TestHost() {
  TComInfo h;
  h.realMAC = "00-1A-2B-3C-4D-5E";
  h.realIP = "192.0.2.20";
  h.Computername = "WS-01";
  return h;
}

}  // namespace oskel::test
