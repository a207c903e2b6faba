/*
 * Dispatches each decoded event by kind in OnEvent. Create and NameCreate fill the two name maps,
 * and Read, Write and DeletePath look names up in them through NameOf. Every reported operation
 * passes through Operation, which asks `wants` first and only then maps the kernel path to a drive
 * path. A deletion goes through Deletion, which either reports it at once or parks it in pending_
 * under its Irp until Outcome finds the matching OperationEnd. The counters and unmapped_signal_
 * are plain members, read by the owner through the header's getters.
 */
#include "filter/windows/etw_file_tracker.h"

namespace {

// Any other value, including one this code does not know, is not a creation.
bool CreatesTheFile(uint32_t disposition) {
  return disposition == kFileSupersede || disposition == kFileCreate ||
         disposition == kFileOverwrite || disposition == kFileOverwriteIf;
}

}  // namespace

// --- TEtwFileTracker ---

TEtwFileTracker::TEtwFileTracker(TEtwDeviceTable devices, size_t capacity)
    : devices_(std::move(devices)),
      objects_(capacity),
      keys_(capacity),
      pending_(kPendingCapacity) {}

const std::string* TEtwFileTracker::NameOf(const REtwFileEvent& ev) {
  // The FileObject comes first, falling back to the FileKey. A zero id is never looked up. Find
  // also moves the entry to the most recently used end. The pointer is used before any Put or
  // Erase on the same map.
  const std::string* name = ev.FileObject ? objects_.Find(ev.FileObject) : nullptr;
  if (!name && ev.FileKey) name = keys_.Find(ev.FileKey);
  return name;
}

std::optional<RFileOperation> TEtwFileTracker::Operation(TFileOperation kind,
                                                         const std::string& nt_path, uint32_t pid,
                                                         const TWants& wants) {
  // Asked before the drive translation, so a file nobody watches costs no table lookup and is
  // never counted as unmapped.
  if (wants && !wants(kind, KitFileNamePart(nt_path))) return std::nullopt;
  std::optional<std::string> path = EtwDrivePath(devices_, nt_path);
  if (!path) {
    ++unmapped_;
    unmapped_signal_ = true;
    return std::nullopt;
  }
  // "C:" (2) and "C:\" (3) stop here; "C:\a" (4) is reported.
  if (path->size() <= 3) return std::nullopt;  // the volume itself, not a file
  RFileOperation op;
  op.Kind = kind;
  op.FileName = std::move(*path);
  op.OriginatorProcessId = pid;
  return op;
}

std::optional<RFileOperation> TEtwFileTracker::Deletion(uint64_t irp, const std::string& nt_path,
                                                        uint32_t pid, const TWants& wants) {
  // With Irp 0 no OperationEnd could be matched to the deletion, so it is reported at once, as it
  // is without awaited outcomes.
  if (!await_outcomes_ || irp == 0) return Operation(TFileOperation::Delete, nt_path, pid, wants);
  // Asked when the marking is made, so pending_ holds only watched deletions. Operation asks again
  // when the outcome comes.
  if (wants && !wants(TFileOperation::Delete, KitFileNamePart(nt_path))) return std::nullopt;
  // An Irp seen again before its end: the first one's end was lost, and the new one replaces it.
  pending_.Put(irp, RPendingDelete{nt_path, pid});
  return std::nullopt;
}

std::optional<RFileOperation> TEtwFileTracker::Outcome(const REtwFileEvent& end,
                                                       const TWants& wants) {
  // Take removes the entry on success and failure alike, so an Irp gives at most one Delete. An
  // end with nothing waiting is ignored, such as the end of a read or of an evicted deletion.
  std::optional<RPendingDelete> waiting = pending_.Take(end.Irp);
  if (!waiting) return std::nullopt;
  if (!end.Succeeded()) {
    ++refused_;
    return std::nullopt;
  }
  // The drive mapping uses the table in force when the outcome arrives, not the one in force at
  // the marking.
  return Operation(TFileOperation::Delete, waiting->nt_path, waiting->pid, wants);
}

std::optional<RFileOperation> TEtwFileTracker::OnEvent(const REtwFileEvent& ev, uint32_t pid,
                                                       const TWants& wants) {
  switch (ev.Kind) {
    case TEtwFileEventKind::NameCreate:
      // A zero key or an empty name is not stored.
      if (ev.FileKey && !ev.FileName.empty()) keys_.Put(ev.FileKey, ev.FileName);
      return std::nullopt;
    case TEtwFileEventKind::NameDelete:
      // Erase of an unknown key does nothing.
      keys_.Erase(ev.FileKey);
      return std::nullopt;
    case TEtwFileEventKind::Close:
      objects_.Erase(ev.FileObject);
      return std::nullopt;
    case TEtwFileEventKind::Cleanup:
      return std::nullopt;
    case TEtwFileEventKind::OperationEnd:
      return Outcome(ev, wants);
    case TEtwFileEventKind::Create: {
      if (ev.FileName.empty()) return std::nullopt;
      // Remembered even when the open fails: the next Create of this FileObject replaces it, and
      // no I/O comes on a FileObject whose open failed.
      if (ev.FileObject) objects_.Put(ev.FileObject, ev.FileName);
      // These are the conditions under which Deletion parks the operation, so its result is always
      // nullopt and can be dropped. One Create can both park a deletion and report a creation
      // below.
      if ((ev.Options() & kFileDeleteOnClose) && await_outcomes_ && ev.Irp) {
        Deletion(ev.Irp, ev.FileName, pid, wants);
      }
      if (!CreatesTheFile(ev.Disposition())) return std::nullopt;
      std::optional<RFileOperation> op = Operation(TFileOperation::Create, ev.FileName, pid, wants);
      if (op) {
        op->Options = static_cast<int32_t>(ev.Options());
        op->CreateDisposition = static_cast<int32_t>(ev.Disposition());
        op->Attributes = static_cast<int32_t>(ev.CreateAttributes);
        op->ShareMode = static_cast<int32_t>(ev.ShareAccess);
      }
      return op;
    }
    case TEtwFileEventKind::Read:
    case TEtwFileEventKind::Write: {
      // Tested before the name lookup, so paging I/O never counts as unresolved.
      if (ev.IOFlags & kIrpPagingIo) return std::nullopt;
      const std::string* name = NameOf(ev);
      if (!name) {
        ++unresolved_;
        return std::nullopt;
      }
      const TFileOperation kind =
          ev.Kind == TEtwFileEventKind::Read ? TFileOperation::Read : TFileOperation::Write;
      std::optional<RFileOperation> op = Operation(kind, *name, pid, wants);
      if (op) {
        op->Position = static_cast<int64_t>(ev.ByteOffset);
        op->Bytes = static_cast<int32_t>(ev.IOSize);
      }
      return op;
    }
    case TEtwFileEventKind::DeletePath: {
      // The event's own path is preferred. NameOf is only the fallback.
      if (!ev.FileName.empty()) return Deletion(ev.Irp, ev.FileName, pid, wants);
      const std::string* name = NameOf(ev);
      if (!name) {
        ++unresolved_;
        return std::nullopt;
      }
      return Deletion(ev.Irp, *name, pid, wants);
    }
  }
  // Reached only for a kind value outside the cases above.
  return std::nullopt;
}
