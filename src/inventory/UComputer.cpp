#include "inventory/UComputer.h"

// Placeholder until the inventory lands: the record stays empty.
TComputer* mComputer = nullptr;

TComputer::TComputer(std::string collector_url) : collector_url_(std::move(collector_url)) {}
void TComputer::getFullInfo() {}
void TComputer::getIpMac() {}
std::string TComputer::getComname() { return ""; }
