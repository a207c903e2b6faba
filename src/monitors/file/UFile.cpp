#include "monitors/file/UFile.h"

// Placeholder until the file monitor lands.
TCBFile* mFile = nullptr;
TCBFile::TCBFile(TDatabase& store) : store_(store) {}
TCBFile::~TCBFile() = default;
void TCBFile::selfDefenceAllDisk() {}
std::string TCBFile::GetFullData(const std::string&) { return ""; }
