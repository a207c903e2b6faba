// The process monitor: process creations and terminations as complete events.
#pragma once

class TDatabase;

class TProcess {
 public:
  // Reads the Process settings from Config through `store`.
  explicit TProcess(TDatabase& store);
  ~TProcess();
  // Configures, initialises and starts the kit's process component and registers the rules.
  // Failures end it quietly.
  void startfilter();

 private:
  TDatabase& store_;
};

extern TProcess* mProcess;
