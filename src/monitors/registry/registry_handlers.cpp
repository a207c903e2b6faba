// The registry monitor's handlers: contexts made at open and create, the value captured before a
// write, a deletion or a rename, and one stored event after it.
#include <string>

#include "json/json_text.h"
#include "monitors/registry/URegistry.h"
#include "monitors/registry/key_context.h"
#include "store/UDatabase.h"
#include "tools/Utools.h"
#include "tools/localtime.h"

namespace {

TKeyContext* AsKeyContext(const TKitContextRef& ref) {
  return dynamic_cast<TKeyContext*>(ref.get());
}

std::string Fact(const std::function<std::string()>& fact) { return fact ? fact() : ""; }

}  // namespace

void TRegistry::BeforeCreateKeyHandler(TcbfCBRegistry*, const std::string& FullName,
                                       int32_t DesiredAccess, int64_t&, TKitContextRef&, int32_t&,
                                       TKitContextRef& KeyContext, bool&, int32_t&) {
  try {
    // Made whole before it replaces what the kit passed, so a failure leaves KeyContext as it was.
    TKitContextRef made = std::make_shared<TKeyContext>(FullName, DesiredAccess);
    KeyContext = std::move(made);
  } catch (...) {
  }
}

void TRegistry::BeforeOpenKeyHandler(TcbfCBRegistry* Sender, const std::string& FullName,
                                     int32_t DesiredAccess, int64_t& KeyHandle,
                                     TKitContextRef& KeyHandleContext, int32_t& GrantedAccess,
                                     TKitContextRef& KeyContext, bool& StopFiltering,
                                     int32_t& ResultCode) {
  BeforeCreateKeyHandler(Sender, FullName, DesiredAccess, KeyHandle, KeyHandleContext,
                         GrantedAccess, KeyContext, StopFiltering, ResultCode);
}

// Each before-handler starts the value part afresh: what an earlier operation on the handle left
// there (one whose after-event was excluded) must not be reported with this one.

void TRegistry::BeforeRenameKeyHandler(TcbfCBRegistry*, const TKitContextRef& KeyContext,
                                       const std::string& NewName, bool&, bool&, bool&, int32_t&) {
  try {
    if (TKeyContext* context = AsKeyContext(KeyContext)) {
      context->ClearValue();
      context->SetValueName(NewName);
    }
  } catch (...) {
  }
}

void TRegistry::BeforeSetValueHandler(TcbfCBRegistry*, const TKitContextRef& KeyContext,
                                      const std::string& ValueName, int32_t ValueType,
                                      int64_t IntegerValue, const std::string& StringValue,
                                      const uint8_t* BinaryValue, int32_t BinaryValueSize, bool&,
                                      bool&, bool&, int32_t&) {
  try {
    if (TKeyContext* context = AsKeyContext(KeyContext)) {
      context->ClearValue();
      context->SetValueName(ValueName);
      context->SetValueType(ValueType);
      context->SetIntegerValue(IntegerValue);
      context->SetStringValue(StringValue);
      context->SetBinaryValue(BinaryValue, BinaryValueSize);
    }
  } catch (...) {
  }
}

void TRegistry::BeforeDeleteValueHandler(TcbfCBRegistry*, const TKitContextRef& KeyContext,
                                         const std::string& ValueName, bool&, bool&, bool&,
                                         int32_t&) {
  try {
    if (TKeyContext* context = AsKeyContext(KeyContext)) {
      context->ClearValue();
      context->SetValueName(ValueName);
    }
  } catch (...) {
  }
}

void TRegistry::AfterSetValueHandler(TcbfCBRegistry*, const TKitContextRef& KeyContext, int32_t&,
                                     bool&, bool&, int32_t&) {
  AfterEvent(KeyContext, {"explorer.exe", "Add", "Create Registry"});
}

void TRegistry::AfterDeleteValueHandler(TcbfCBRegistry*, const TKitContextRef& KeyContext, int32_t&,
                                        bool&, bool&, int32_t&) {
  AfterEvent(KeyContext, {"Windows\\regedit.exe", "Remove", "Delete Registry"});
}

void TRegistry::AfterRenameKeyHandler(TcbfCBRegistry*, const TKitContextRef& KeyContext, int32_t&,
                                      bool&, bool&, int32_t&) {
  AfterEvent(KeyContext, {"explorer.exe", "Edit", "Edit Registry"});
}

void TRegistry::CleanupKeyContextHandler(TcbfCBRegistry*, TKitContextRef& KeyContext, int32_t&) {
  KeyContext.reset();
}

// Status is not examined: a failed write is recorded like one that succeeded.
void TRegistry::AfterEvent(const TKitContextRef& KeyContext, const RAfterKind& kind) {
  using oskel::registry::TextContains;
  try {
    TKeyContext* context = AsKeyContext(KeyContext);
    if (!context) return;  // a handle opened before the filter started
    const std::string process = cbfRegistry->GetOriginatorProcessName();
    if (TextContains(process, kind.excluded)) return;  // the context stays as it is

    const std::string value = context->ValueName().empty() ? "(Default)" : context->ValueName();
    const std::string data = ValueDataText(*context);
    const std::string type_key = std::to_string(context->ValueType());
    context->ClearValue();
    // Deliberately reads the data after it was cleared, so it never drops an event: a pass for
    // any process that merely names itself "unikey" would be a blind spot.
    if (TextContains(process, "unikey") && TextContains(value, "unikey") &&
        TextContains(context->StringValue(), "unikey")) {
      return;
    }
    if (!TextContains(context->KeyName(), "CurrentVersion\\Run")) return;

    const std::string& key = context->KeyName();
    oskel::json::TStringObject fields;
    fields.Add("data", data)
        .Add("fqdn", Fact(facts_.FullyQualifiedDomainName))
        .Add("hive", Ttools::CutStringByCharacter(key, "\\"))
        .Add("hostname", Fact(facts_.LocalHostName))
        .Add("image_path", process)
        .Add("key", key)
        .Add("pid", std::to_string(cbfRegistry->GetOriginatorProcessId()))
        .Add("type_key", type_key)
        .Add("user", Fact(facts_.CurrentUserName))
        .Add("value", value);
    const std::string alert_time = oskel::FormatTimestamp(facts_.clock->Now());
    const std::string envelope =
        oskel::json::AlertEnvelope(alert_time, "Registry", kind.action, fields.Text());
    store_.SaveLogs("Event", kind.name, alert_time, envelope, "", "yes", 1);
  } catch (...) {
    // The one event is dropped; the kit sees a normal return.
  }
}
