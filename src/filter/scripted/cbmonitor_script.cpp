// The scripted backend of TcbfCBMonitor: one script line is one file operation (the line format is
// in filter/cbmonitor.h).
#include <cstdint>
#include <string>

#include "filter/cbmonitor_source.h"
#include "filter/scripted/script_feed.h"

namespace {

int32_t Int32(const TScriptEvent& e, const char* name) {
  return static_cast<int32_t>(e.Int(name, 0));
}

RFileOperation ReadLine(const TScriptEvent& e, TFileOperation kind, const char* event) {
  if (!e.Has("FileName") || !e.raw()["FileName"].IsString()) {
    throw ECBFilter(std::string("a ") + event + " line needs a text FileName");
  }
  RFileOperation op;
  op.Kind = kind;
  op.FileName = e.Str("FileName");
  op.Position = e.Int("Position", 0);
  op.Direction = Int32(e, "Direction");
  op.Status = Int32(e, "Status");
  op.OriginatorProcessId = static_cast<uint32_t>(e.Int("OriginatorProcessId", 0));
  op.Executable = e.Int("Executable", 0) != 0;
  switch (kind) {
    case TFileOperation::Write:
      op.Bytes = Int32(e, "BytesToWrite");
      op.BytesDone = Int32(e, "BytesWritten");
      break;
    case TFileOperation::Read:
      op.Bytes = Int32(e, "BytesToRead");
      op.BytesDone = Int32(e, "BytesRead");
      break;
    case TFileOperation::Create:
      op.DesiredAccess = Int32(e, "DesiredAccess");
      op.Attributes = Int32(e, "Attributes");
      op.ShareMode = Int32(e, "ShareMode");
      op.Options = Int32(e, "Options");
      op.CreateDisposition = Int32(e, "CreateDisposition");
      break;
    case TFileOperation::Delete:
      break;
  }
  return op;
}

}  // namespace

void StartScriptedFileSource(const std::shared_ptr<TcbfCBMonitor::TState>& state) {
  struct REvent {
    const char* name;
    TFileOperation kind;
  };
  static const REvent kEvents[] = {
      {"NotifyCreateFile", TFileOperation::Create},
      {"NotifyReadFile", TFileOperation::Read},
      {"NotifyWriteFile", TFileOperation::Write},
      {"NotifyDeleteFile", TFileOperation::Delete},
  };
  // The feed may still hold a copy of a handler after StopFilter: a weak reference keeps a late
  // line from reaching a component that is gone.
  std::weak_ptr<TcbfCBMonitor::TState> weak = state;
  for (const REvent& ev : kEvents) {
    RegisterScriptedEvent(state.get(), ev.name, [weak, ev](const TScriptEvent& e) {
      RFileOperation op = ReadLine(e, ev.kind, ev.name);
      if (std::shared_ptr<TcbfCBMonitor::TState> s = weak.lock()) s->Deliver(op);
    });
  }
}

void StopScriptedFileSource(const TcbfCBMonitor::TState* state) { UnregisterScriptedEvents(state); }
