/*
 * Keeps per-handle state for the registry monitor: the constructor shortens the kernel key name
 * once, the before-handlers fill the value fields through the setters, and ValueDataText renders
 * those fields for the stored event.
 */
#include "monitors/registry/key_context.h"

TKeyContext::TKeyContext(std::string_view AKeyName, int32_t AAccess)
    : FAccess(AAccess), FKeyName(oskel::registry::NtKeyNameToWinApiKeyName(AKeyName)) {}

void TKeyContext::SetBinaryValue(const uint8_t* Data, int32_t Size) {
  if (!Data || Size <= 0) {
    FBinaryValue.clear();
    return;
  }
  FBinaryValue.assign(Data, Data + Size);
}

void TKeyContext::ClearValue() {
  FValueName.clear();
  FStringValue.clear();
  // Type 0 matches none of the cases in ValueDataText, so a cleared context renders as "".
  FValueType = 0;
  FIntegerValue = 0;
  FBinaryValue.clear();
}

std::string ValueDataText(const TKeyContext& context) {
  switch (context.ValueType()) {
    case REG_VALUETYPE_SZ:
    case REG_VALUETYPE_EXPAND_SZ:
      return context.StringValue();
    case REG_VALUETYPE_BINARY:
      // Example: a 25-byte value gives "[25] " followed by 20 hex pairs and "...".
      return "[" + std::to_string(context.BinaryValue().size()) + "] " +
             oskel::registry::DumpBinaryValue(context.BinaryValue(), 20);
    case REG_VALUETYPE_DWORD:
    case REG_VALUETYPE_QWORD:
      return std::to_string(context.IntegerValue());
    case REG_VALUETYPE_MULTI_SZ:
      return oskel::registry::StringReplace(context.StringValue(), char32_t{0x17}, U' ');
    default:
      return "";
  }
}
