// TKeyContext: what the registry monitor remembers about one key handle between the kit's events:
// the key's name and access from its open, and the value part of the operation in progress.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filter/cbregistry.h"
#include "monitors/registry/registry_text.h"

class TKeyContext : public TKitContext {
 public:
  // FKeyName := NtKeyNameToWinApiKeyName(AKeyName), FAccess := AAccess, every other field empty.
  TKeyContext(std::string_view AKeyName, int32_t AAccess);

  int32_t Access() const { return FAccess; }
  const std::string& KeyName() const { return FKeyName; }
  const std::string& NewName() const { return FNewName; }
  double LastWriteTime() const { return FLastWriteTime; }
  const std::string& ValueName() const { return FValueName; }
  int32_t ValueType() const { return FValueType; }
  int64_t IntegerValue() const { return FIntegerValue; }
  const std::string& StringValue() const { return FStringValue; }
  const oskel::registry::ByteArray& BinaryValue() const { return FBinaryValue; }

  void SetValueName(std::string_view Value) { FValueName.assign(Value); }
  void SetStringValue(std::string_view Value) { FStringValue.assign(Value); }
  void SetNewName(std::string_view Value) { FNewName.assign(Value); }
  void SetValueType(int32_t Value) { FValueType = Value; }
  void SetIntegerValue(int64_t Value) { FIntegerValue = Value; }
  // A copy of the Size bytes at Data; empty when Data is null or Size is not positive.
  void SetBinaryValue(const uint8_t* Data, int32_t Size);
  // Empties the value part (name, type, number, string, bytes); key name, access, new name and
  // last write time stay.
  void ClearValue();

 private:
  int32_t FAccess;
  std::string FKeyName;
  std::string FNewName;
  double FLastWriteTime = 0;
  std::string FValueName;
  int32_t FValueType = 0;
  int64_t FIntegerValue = 0;
  std::string FStringValue;
  oskel::registry::ByteArray FBinaryValue;
};

// The data text of the value captured in `context`: the string for types 1 and 2, "[n] " and the
// first 20 bytes in hex for 3, the number in decimal for 4 and 11, the strings joined by spaces for
// 7 (their U+0017 separators replaced), and "" for any other type.
std::string ValueDataText(const TKeyContext& context);
