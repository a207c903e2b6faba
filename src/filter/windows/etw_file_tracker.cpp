#include "filter/windows/etw_file_tracker.h"

namespace {

bool CreatesTheFile(uint32_t disposition) {
  return disposition == kFileSupersede || disposition == kFileCreate ||
         disposition == kFileOverwrite || disposition == kFileOverwriteIf;
}

}  // namespace

// --- TEtwNameMap ---

void TEtwNameMap::Put(uint64_t key, std::string name) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second.name = std::move(name);
    order_.splice(order_.end(), order_, it->second.at);
    return;
  }
  if (map_.size() >= capacity_) {
    map_.erase(order_.front());
    order_.pop_front();
    ++evicted_;
  }
  order_.push_back(key);
  map_.emplace(key, REntry{std::move(name), std::prev(order_.end())});
}

const std::string* TEtwNameMap::Find(uint64_t key) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  order_.splice(order_.end(), order_, it->second.at);
  return &it->second.name;
}

void TEtwNameMap::Erase(uint64_t key) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  order_.erase(it->second.at);
  map_.erase(it);
}

// --- TEtwFileTracker ---

TEtwFileTracker::TEtwFileTracker(TEtwDeviceTable devices, size_t capacity)
    : devices_(std::move(devices)), objects_(capacity), keys_(capacity) {}

const std::string* TEtwFileTracker::NameOf(const REtwFileEvent& ev) {
  const std::string* name = ev.FileObject ? objects_.Find(ev.FileObject) : nullptr;
  if (!name && ev.FileKey) name = keys_.Find(ev.FileKey);
  return name;
}

std::optional<RFileOperation> TEtwFileTracker::Operation(TFileOperation kind,
                                                         const std::string& nt_path, uint32_t pid,
                                                         const TWants& wants) {
  if (wants && !wants(kind, KitFileNamePart(nt_path))) return std::nullopt;
  std::optional<std::string> path = EtwDrivePath(devices_, nt_path);
  if (!path) {
    ++unmapped_;
    unmapped_signal_ = true;
    return std::nullopt;
  }
  if (path->size() <= 3) return std::nullopt;  // the volume itself, not a file
  RFileOperation op;
  op.Kind = kind;
  op.FileName = std::move(*path);
  op.OriginatorProcessId = pid;
  return op;
}

std::optional<RFileOperation> TEtwFileTracker::OnEvent(const REtwFileEvent& ev, uint32_t pid,
                                                       const TWants& wants) {
  switch (ev.Kind) {
    case TEtwFileEventKind::NameCreate:
      if (ev.FileKey && !ev.FileName.empty()) keys_.Put(ev.FileKey, ev.FileName);
      return std::nullopt;
    case TEtwFileEventKind::NameDelete:
      keys_.Erase(ev.FileKey);
      return std::nullopt;
    case TEtwFileEventKind::Close:
      objects_.Erase(ev.FileObject);
      return std::nullopt;
    case TEtwFileEventKind::Cleanup:
      return std::nullopt;
    case TEtwFileEventKind::Create: {
      if (ev.FileName.empty()) return std::nullopt;
      // Remembered even when the open fails: the next Create of this FileObject replaces it, and
      // no I/O comes on a FileObject whose open failed.
      if (ev.FileObject) objects_.Put(ev.FileObject, ev.FileName);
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
      if (!ev.FileName.empty()) return Operation(TFileOperation::Delete, ev.FileName, pid, wants);
      const std::string* name = NameOf(ev);
      if (!name) {
        ++unresolved_;
        return std::nullopt;
      }
      return Operation(TFileOperation::Delete, *name, pid, wants);
    }
  }
  return std::nullopt;
}
