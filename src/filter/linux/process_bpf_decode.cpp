// Decoding the eBPF process records: no system call, so tests feed it records they build.
#include <cstring>

#include "filter/linux/bpf/process_events.h"
#include "filter/linux/process_bpf.h"
#include "tools/procfs_linux.h"

namespace {

// True when a record of `size` bytes holds every field of T; the fork and exit records are
// fixed-size, so the whole struct must be present.
template <typename T>
bool Fits(size_t size) {
  return size >= sizeof(T);
}

}  // namespace

bool DecodeBpfProcessRecord(const void* data, size_t size, TBpfRecordHandler& handler) {
  oskel_bpf_head head;
  // The head is copied into a local, so its fields are read without relying on the record's
  // alignment.
  if (size < sizeof head) return false;
  std::memcpy(&head, data, sizeof head);
  switch (head.kind) {
    case OSKEL_BPF_FORK: {
      if (!Fits<oskel_bpf_fork>(size)) return false;
      oskel_bpf_fork r;
      std::memcpy(&r, data, sizeof r);
      // The child comes from the head's pid and uid; the creating process and thread come from the
      // fork fields.
      handler.Forked(r.parent_pid, r.parent_tid, r.head.pid, r.head.uid);
      return true;
    }
    case OSKEL_BPF_EXIT:
      if (!Fits<oskel_bpf_exit>(size)) return false;
      // Only the head's pid and uid are used, but a record shorter than the whole exit struct is
      // still refused.
      handler.Exited(head.pid, head.uid);
      return true;
    case OSKEL_BPF_EXEC: {
      // An exec record has variable length: the fixed fields up to `args`, then `args_len`
      // argument bytes; only that fixed prefix must be present before the lengths can be read.
      constexpr size_t kFixed = offsetof(oskel_bpf_exec, args);
      if (size < kFixed) return false;
      const auto* r = static_cast<const oskel_bpf_exec*>(data);  // byte access only below
      uint32_t parent = 0, path_len = 0, args_len = 0, args_cut = 0, file_known = 0, name_len = 0;
      std::memcpy(&parent, &r->parent_pid, sizeof parent);
      std::memcpy(&path_len, &r->path_len, sizeof path_len);
      std::memcpy(&args_len, &r->args_len, sizeof args_len);
      std::memcpy(&args_cut, &r->args_cut, sizeof args_cut);
      std::memcpy(&file_known, &r->file_known, sizeof file_known);
      std::memcpy(&name_len, &r->name_len, sizeof name_len);
      // These bounds keep the assigns inside `path`, `name` and the record; for example, with a
      // 100-byte fixed part, args_len 50 and a 140-byte record, 150 > 140 refuses it.
      if (path_len >= OSKEL_BPF_PATH_MAX || name_len >= OSKEL_BPF_NAME_MAX ||
          args_len > OSKEL_BPF_ARGS_MAX || kFixed + args_len > size) {
        return false;
      }
      RExecFacts f;
      f.ProcessId = head.pid;
      f.ParentKnown = true;
      f.ParentProcessId = parent;
      // An empty path marks the image unknown; the name is still assigned, empty.
      f.ImageKnown = path_len != 0;
      f.ImageFileName.assign(r->path, path_len);
      f.CommandLine =
          oskel::procfs::JoinCommandLine(std::string_view(r->args, args_len), args_cut != 0);
      f.UserKnown = true;
      f.UserId = head.uid;
      // The file identity is copied only when the program marked it known; otherwise `File` keeps
      // its defaults.
      f.FileKnown = file_known != 0;
      if (f.FileKnown) {
        std::memcpy(&f.File.inode, &r->file_inode, sizeof f.File.inode);
        std::memcpy(&f.File.size, &r->file_size, sizeof f.File.size);
        std::memcpy(&f.File.mtime_ns, &r->file_mtime_ns, sizeof f.File.mtime_ns);
        std::memcpy(&f.File.fs_magic, &r->file_fs_magic, sizeof f.File.fs_magic);
      }
      // `own_name` points into `data`, so it lasts no longer than the record the caller holds.
      handler.Executed(std::move(f), std::string_view(r->name, name_len));
      return true;
    }
    default:
      return false;
  }
}
