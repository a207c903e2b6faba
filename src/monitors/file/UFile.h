// The file monitor: file writes, reads, creations and deletions as pending events, and the file
// detail record the enrichment pass completes them with.
#pragma once

#include <string>

class TDatabase;

class TCBFile {
 public:
  explicit TCBFile(TDatabase& store);
  ~TCBFile();
  // Starts the file filter and adds the rules Config selects. Failures end it quietly.
  void selfDefenceAllDisk();
  // The detail record of a file: a JSON object text, or "" after an error (logged).
  std::string GetFullData(const std::string& filename);

 private:
  TDatabase& store_;
};

extern TCBFile* mFile;
