/* Process events captured in the kernel: forks of processes, execs with their credentials, file
 * name and arguments, and process exits, delivered through one ring buffer. Attached to the
 * scheduler's BTF tracepoints (tp_btf: no tracefs needed). A record that finds the ring buffer
 * full is counted in lost_records; the reader notices and rebuilds its memory of processes.
 * Records do not wake the reader, which reads them in batches at its own pace (every 100 ms; the
 * ring keeps them in order), except an exec whose file the reader must look up in /proc while the
 * process lives: a name relative to the process's folder or through its descriptors. */
#include "kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "process_events.h"

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4 << 20); /* the sensor sets its size before loading (kBpfRingBytes) */
} events SEC(".maps");

/* One exec record being built, per CPU: too large for the BPF stack. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct oskel_bpf_exec);
} scratch SEC(".maps");

__u64 lost_records = 0;

static __always_inline void head_of(struct oskel_bpf_head *h, unsigned int kind,
                                    struct task_struct *task) {
  h->kind = kind;
  h->pid = BPF_CORE_READ(task, tgid);
  h->uid = BPF_CORE_READ(task, real_cred, uid.val);
  h->euid = BPF_CORE_READ(task, real_cred, euid.val);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(oskel_fork, struct task_struct *parent, struct task_struct *child) {
  if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0; /* a new thread */
  struct oskel_bpf_fork *r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    __sync_fetch_and_add(&lost_records, 1);
    return 0;
  }
  head_of(&r->head, OSKEL_BPF_FORK, child);
  r->parent_pid = BPF_CORE_READ(parent, tgid);
  r->parent_tid = BPF_CORE_READ(parent, pid);
  bpf_ringbuf_submit(r, BPF_RB_NO_WAKEUP);
  return 0;
}

/* The executed file's identity: inode number, size, modification time, own name. */
static __always_inline void file_of(struct oskel_bpf_exec *r, struct linux_binprm *bprm) {
  struct file *file = BPF_CORE_READ(bprm, file);
  struct inode *inode = BPF_CORE_READ(file, f_inode);
  r->file_known = 0;
  r->name_len = 0;
  if (!inode) return;
  r->file_inode = BPF_CORE_READ(inode, i_ino);
  r->file_size = BPF_CORE_READ(inode, i_size);
  __s64 sec = 0, nsec = 0;
  if (bpf_core_field_exists(inode->i_mtime_sec)) {
    sec = BPF_CORE_READ(inode, i_mtime_sec);
    nsec = BPF_CORE_READ(inode, i_mtime_nsec);
  } else if (bpf_core_field_exists(((struct inode___6_6 *)inode)->__i_mtime)) {
    struct inode___6_6 *i = (void *)inode;
    sec = BPF_CORE_READ(i, __i_mtime.tv_sec);
    nsec = BPF_CORE_READ(i, __i_mtime.tv_nsec);
  } else {
    struct inode___5_x *i = (void *)inode;
    sec = BPF_CORE_READ(i, i_mtime.tv_sec);
    nsec = BPF_CORE_READ(i, i_mtime.tv_nsec);
  }
  r->file_mtime_ns = sec * 1000000000LL + nsec;
  r->file_known = 1;
  const unsigned char *name = BPF_CORE_READ(file, f_path.dentry, d_name.name);
  long n = bpf_probe_read_kernel_str(r->name, sizeof(r->name), name);
  r->name_len = n > 0 ? (unsigned int)(n - 1) : 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(oskel_exec, struct task_struct *task, pid_t old_pid, struct linux_binprm *bprm) {
  __u32 zero = 0;
  struct oskel_bpf_exec *r = bpf_map_lookup_elem(&scratch, &zero);
  if (!r) return 0;
  head_of(&r->head, OSKEL_BPF_EXEC, task);
  r->parent_pid = BPF_CORE_READ(task, real_parent, tgid);
  /* interp: the file that runs (a script's interpreter), as the exec named it. */
  const char *name = BPF_CORE_READ(bprm, interp);
  long n = bpf_probe_read_kernel_str(r->path, sizeof(r->path), name);
  r->path_len = n > 0 ? (unsigned int)(n - 1) : 0;
  file_of(r, bprm);
  /* The new image's arguments sit in its own memory: the task is current here. */
  unsigned long start = BPF_CORE_READ(task, mm, arg_start);
  unsigned long end = BPF_CORE_READ(task, mm, arg_end);
  unsigned long len = end > start ? end - start : 0;
  r->args_cut = len > OSKEL_BPF_ARGS_MAX;
  if (len > OSKEL_BPF_ARGS_MAX) len = OSKEL_BPF_ARGS_MAX;
  if (len == 0 || bpf_probe_read_user(r->args, len & (OSKEL_BPF_ARGS_MAX * 2 - 1), (void *)start))
    len = 0;
  r->args_len = (unsigned int)len;
  unsigned long size = sizeof(*r) - OSKEL_BPF_ARGS_MAX + len;
  if (size > sizeof(*r)) size = sizeof(*r);
  const char *p = r->path;
  const bool lookup = p[0] != '/' ||
                      (p[1] == 'd' && p[2] == 'e' && p[3] == 'v' && p[4] == '/' && p[5] == 'f' &&
                       p[6] == 'd' && p[7] == '/') ||
                      (p[1] == 'p' && p[2] == 'r' && p[3] == 'o' && p[4] == 'c' && p[5] == '/');
  if (bpf_ringbuf_output(&events, r, size, lookup ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP))
    __sync_fetch_and_add(&lost_records, 1);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(oskel_exit, struct task_struct *task) {
  if (BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid)) return 0; /* a thread */
  struct oskel_bpf_exit *r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    __sync_fetch_and_add(&lost_records, 1);
    return 0;
  }
  head_of(&r->head, OSKEL_BPF_EXIT, task);
  bpf_ringbuf_submit(r, BPF_RB_NO_WAKEUP);
  return 0;
}
