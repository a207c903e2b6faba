#include "monitors/process/UProcess.h"

// Placeholder until the process monitor lands.
TProcess* mProcess = nullptr;
TProcess::TProcess(TDatabase& store) : store_(store) {}
TProcess::~TProcess() = default;
void TProcess::startfilter() {}
