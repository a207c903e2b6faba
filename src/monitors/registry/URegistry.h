// The registry monitor: value writes, value deletions and key renames under the autostart keys.
#pragma once

class TDatabase;

class TRegistry {
 public:
  explicit TRegistry(TDatabase& store);
  ~TRegistry();
  // Starts the kit's registry component and registers the rules. Failures end it quietly.
  void startfilter();

 private:
  TDatabase& store_;
};

extern TRegistry* mRegistry;
