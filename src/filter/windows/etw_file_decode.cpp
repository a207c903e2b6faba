/*
 * Decodes Kernel-File event payloads into REtwFileEvent. DecodeEtwFileEvent rejects unsupported
 * pointer sizes, ids and versions, then reads the event's fields in layout order through one
 * TEtwPayload cursor. A helper per layout family skips the fields the event does not keep. Field
 * reads are not checked one by one; a single in.ok() test after the switch decides whether the
 * whole event is kept.
 */
#include "filter/windows/etw_file_decode.h"

#include "filter/windows/etw_payload.h"

namespace {

// The version decides where the thread id sits: with 8-byte pointers, v0 puts FileObject at offset
// 16 and CreateOptions at 24, while v1 puts FileObject at 8, the 4-byte thread id at 16 and
// CreateOptions at 20.
void DecodeCreate(uint8_t version, TEtwPayload& in, REtwFileEvent* e) {
  e->Irp = in.Pointer();
  if (version == 0) in.SkipPointer();  // ThreadId
  e->FileObject = in.Pointer();
  if (version == 1) in.SkipU32();  // IssuingThreadId
  e->CreateOptions = in.U32();
  e->CreateAttributes = in.U32();
  e->ShareAccess = in.U32();
  e->FileName = in.WideString();
}

// Irp is skipped here, so Cleanup and Close events leave it 0.
void DecodeCleanupClose(uint8_t version, TEtwPayload& in, REtwFileEvent* e) {
  in.SkipPointer();                    // Irp
  if (version == 0) in.SkipPointer();  // ThreadId
  e->FileObject = in.Pointer();
  e->FileKey = in.Pointer();
  if (version == 1) in.SkipU32();  // IssuingThreadId
}

void DecodeReadWrite(uint8_t version, TEtwPayload& in, REtwFileEvent* e) {
  e->ByteOffset = in.U64();
  in.SkipPointer();                    // Irp
  if (version == 0) in.SkipPointer();  // ThreadId
  e->FileObject = in.Pointer();
  e->FileKey = in.Pointer();
  if (version == 1) in.SkipU32();  // IssuingThreadId
  e->IOSize = in.U32();
  e->IOFlags = in.U32();
  // Skipped though unused, so a v1 payload is consumed through its last field.
  if (version == 1) in.SkipU32();  // ExtraFlags
}

void DecodeDeletePath(uint8_t version, TEtwPayload& in, REtwFileEvent* e) {
  e->Irp = in.Pointer();
  if (version == 0) in.SkipPointer();  // ThreadId
  e->FileObject = in.Pointer();
  e->FileKey = in.Pointer();
  in.SkipPointer();                // ExtraInformation
  if (version == 1) in.SkipU32();  // IssuingThreadId
  e->InfoClass = in.U32();
  e->FileName = in.WideString();
}

}  // namespace

bool EtwFileEventIdKnown(uint16_t event_id) {
  // An unknown id cast to the enum matches no case and falls through to false.
  switch (static_cast<TEtwFileEventKind>(event_id)) {
    case TEtwFileEventKind::NameCreate:
    case TEtwFileEventKind::NameDelete:
    case TEtwFileEventKind::Create:
    case TEtwFileEventKind::Cleanup:
    case TEtwFileEventKind::Close:
    case TEtwFileEventKind::Read:
    case TEtwFileEventKind::Write:
    case TEtwFileEventKind::OperationEnd:
    case TEtwFileEventKind::DeletePath:
      return true;
  }
  return false;
}

std::optional<REtwFileEvent> DecodeEtwFileEvent(uint16_t event_id, uint8_t version,
                                                const void* data, size_t size,
                                                unsigned pointer_size) {
  // Pointer sizes other than 4 and 8 are refused before any byte is read.
  if (pointer_size != 4 && pointer_size != 8) return std::nullopt;
  if (!EtwFileEventIdKnown(event_id)) return std::nullopt;
  REtwFileEvent e;
  e.Kind = static_cast<TEtwFileEventKind>(event_id);
  TEtwPayload in(data, size, pointer_size);
  switch (e.Kind) {
    case TEtwFileEventKind::NameCreate:
    case TEtwFileEventKind::NameDelete:
      // Each kind checks its version before reading, so an unknown layout is never decoded.
      if (version != 0) return std::nullopt;
      e.FileKey = in.Pointer();
      e.FileName = in.WideString();
      break;
    case TEtwFileEventKind::Create:
      if (version > 1) return std::nullopt;
      DecodeCreate(version, in, &e);
      break;
    case TEtwFileEventKind::Cleanup:
    case TEtwFileEventKind::Close:
      if (version > 1) return std::nullopt;
      DecodeCleanupClose(version, in, &e);
      break;
    case TEtwFileEventKind::Read:
    case TEtwFileEventKind::Write:
      if (version > 1) return std::nullopt;
      DecodeReadWrite(version, in, &e);
      break;
    case TEtwFileEventKind::DeletePath:
      if (version > 1) return std::nullopt;
      DecodeDeletePath(version, in, &e);
      break;
    case TEtwFileEventKind::OperationEnd:
      if (version != 0) return std::nullopt;
      e.Irp = in.Pointer();
      in.SkipPointer();  // ExtraInformation
      e.Status = in.U32();
      break;
  }
  if (!in.ok()) return std::nullopt;
  return e;
}
