/*
 * Turns one Kernel-Registry payload into an REtwRegEvent by reading its fields in layout order
 * through a TEtwPayload cursor, which records whether any read ran past the end; the id and
 * pointer-size check runs before any byte is read.
 */
#include "filter/windows/etw_registry_decode.h"

#include "filter/windows/etw_payload.h"

bool EtwRegEventIdKnown(uint16_t event_id) {
  switch (static_cast<TEtwRegEventKind>(event_id)) {
    case TEtwRegEventKind::CreateKey:
    case TEtwRegEventKind::OpenKey:
    case TEtwRegEventKind::SetValueKey:
    case TEtwRegEventKind::DeleteValueKey:
    case TEtwRegEventKind::CloseKey:
      return true;
  }
  return false;
}

std::optional<REtwRegEvent> DecodeEtwRegEvent(uint16_t event_id, uint8_t /*version*/,
                                              const void* data, size_t size,
                                              unsigned pointer_size) {
  if (!EtwRegEventIdKnown(event_id) || (pointer_size != 4 && pointer_size != 8)) return {};
  REtwRegEvent ev;
  ev.Kind = static_cast<TEtwRegEventKind>(event_id);
  TEtwPayload r(data, size, pointer_size);
  switch (ev.Kind) {
    case TEtwRegEventKind::CreateKey:
    case TEtwRegEventKind::OpenKey:
      ev.BaseObject = r.Pointer();
      ev.KeyObject = r.Pointer();
      ev.Status = r.U32();
      ev.Disposition = r.U32();
      ev.BaseName = r.WideString();
      ev.RelativeName = r.WideString();
      break;
    case TEtwRegEventKind::SetValueKey:
      ev.KeyObject = r.Pointer();
      ev.Status = r.U32();
      ev.Type = r.U32();
      ev.DataSize = r.U32();
      ev.KeyName = r.WideString();
      ev.ValueName = r.WideString();
      if (!r.AtEnd()) {
        const uint16_t captured = r.U16();
        ev.CapturedData = r.Bytes(captured);
        r.SkipU32();      // PreviousDataType
        r.SkipU32();      // PreviousDataSize
        r.Skip(r.U16());  // PreviousDataCapturedSize, PreviousData
        // Captured needs both a clean read and an exact size: with DataSize 300 and a capture of
        // 256 bytes, CapturedData keeps those 256 bytes but Captured stays false, so the source
        // reads the value itself.
        ev.Captured = r.ok() && captured == ev.DataSize;
      }
      break;
    case TEtwRegEventKind::DeleteValueKey:
      ev.KeyObject = r.Pointer();
      ev.Status = r.U32();
      ev.KeyName = r.WideString();
      ev.ValueName = r.WideString();
      break;
    case TEtwRegEventKind::CloseKey:
      ev.KeyObject = r.Pointer();
      ev.Status = r.U32();
      ev.KeyName = r.WideString();
      break;
  }
  // One check after all reads covers every field: a read that overran leaves the reader failed,
  // and the partly filled event is discarded.
  if (!r.ok()) return {};
  return ev;
}
