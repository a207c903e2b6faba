/* Process events captured in the kernel: forks of processes, execs with their credentials, file
 * name and arguments, and process exits, delivered through one ring buffer. Attached to the
 * scheduler's BTF tracepoints (tp_btf: no tracefs needed). A record that finds the ring buffer
 * full is counted in lost_records; the reader notices and rebuilds its memory of processes.
 * Records do not wake the reader, which reads them in batches at its own pace (every 100 ms; the
 * ring keeps them in order), except an exec whose file the reader must look up in /proc while the
 * process lives: a name through its descriptors ("/dev/fd/3"), or relative to the process's folder
 * where the program could not walk the file's path itself. */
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

/* The executed file's identity: inode number, size, modification time, own name, and its file
 * system's kind. */
static __always_inline void file_of(struct oskel_bpf_exec *r, struct linux_binprm *bprm) {
  struct file *file = BPF_CORE_READ(bprm, file);
  struct inode *inode = BPF_CORE_READ(file, f_inode);
  r->file_known = 0;
  r->name_len = 0;
  if (!inode) return;
  r->file_inode = BPF_CORE_READ(inode, i_ino);
  r->file_fs_magic = BPF_CORE_READ(inode, i_sb, s_magic);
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

/* The most directory levels and mount crossings walked for a path (path_of). */
#define OSKEL_BPF_PATH_DEPTH 40

/* A path being walked, per CPU: built from the end of buf. off is kept in the map, not in a
 * register, so the verifier sees one state at the top of each step whichever way the step before
 * went (a directory or a mount crossed), rather than a state per combination of them. */
struct path_walk {
  __u32 off;
  char buf[2 * OSKEL_BPF_PATH_MAX]; /* every masked offset plus a masked length fits */
};
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct path_walk);
} walks SEC(".maps");

#define OSKEL_BPF_MASK (OSKEL_BPF_PATH_MAX - 1)

/* Writes into r->path the absolute path of the file an exec ran, walked up from its directory
 * entry to the root of its mount tree: the path /proc/PID/exe shows, whatever name the exec gave
 * ("./x", "/bin/true"), taken before a short process is gone.
 * Returns 0, or -1 when the path is deeper or longer than the record holds (r->path untouched). */
static __always_inline int path_of(struct oskel_bpf_exec *r, struct file *file) {
  __u32 zero = 0;
  struct path_walk *w = bpf_map_lookup_elem(&walks, &zero);
  if (!w) return -1;
  volatile __u32 *off = &w->off;
  struct dentry *d = BPF_CORE_READ(file, f_path.dentry);
  struct vfsmount *vm = BPF_CORE_READ(file, f_path.mnt);
  struct mount *m = (void *)vm - bpf_core_field_offset(struct mount, mnt);
  struct dentry *root = BPF_CORE_READ(vm, mnt_root);
  *off = OSKEL_BPF_MASK;
  w->buf[OSKEL_BPF_MASK] = 0;
  int done = 0;
  for (int i = 0; i < OSKEL_BPF_PATH_DEPTH; i++) {
    struct dentry *parent = BPF_CORE_READ(d, d_parent);
    if (d == root || d == parent) {
      struct mount *up = BPF_CORE_READ(m, mnt_parent);
      if (up == m || !up) { /* the root of the mount tree */
        done = 1;
        break;
      }
      d = BPF_CORE_READ(m, mnt_mountpoint);
      m = up;
      root = BPF_CORE_READ(m, mnt.mnt_root);
      continue;
    }
    __u32 len = BPF_CORE_READ(d, d_name.len) & OSKEL_BPF_MASK;
    const unsigned char *name = BPF_CORE_READ(d, d_name.name);
    __u32 at = *off;
    if (len == 0 || len + 1 > at) return -1;
    at -= len;
    if (bpf_probe_read_kernel(&w->buf[at & OSKEL_BPF_MASK], len, name)) return -1;
    at -= 1;
    w->buf[at & OSKEL_BPF_MASK] = '/';
    *off = at;
    d = parent;
  }
  if (!done) return -1;
  __u32 at = *off;
  if (at == OSKEL_BPF_MASK) { /* the root itself */
    at -= 1;
    w->buf[at & OSKEL_BPF_MASK] = '/';
  }
  long n = bpf_probe_read_kernel_str(r->path, sizeof(r->path), &w->buf[at & OSKEL_BPF_MASK]);
  if (n <= 1) return -1;
  r->path_len = (unsigned int)(n - 1);
  return 0;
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
  /* A name through the process's descriptors (fexecve gives "/dev/fd/3") or /proc: the reader
   * looks the file up through the process while it lives. */
  const char *p = r->path;
  const bool through_fd =
      (p[0] == '/' && p[1] == 'd' && p[2] == 'e' && p[3] == 'v' && p[4] == '/' && p[5] == 'f' &&
       p[6] == 'd' && p[7] == '/') ||
      (p[0] == '/' && p[1] == 'p' && p[2] == 'r' && p[3] == 'o' && p[4] == 'c' && p[5] == '/');
  /* Any other name becomes the file's own path, walked here while the file is at hand: a name
   * relative to the working folder ("./x"), and one through links ("/bin/true" ran
   * /usr/bin/true), which the reader would otherwise have to resolve by looking the path up in
   * the file system, where a file system mounted over a folder on the way can hold the look. */
  if (!through_fd && r->file_known) (void)path_of(r, BPF_CORE_READ(bprm, file));
  const bool relative = r->path_len == 0 || r->path[0] != '/';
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
  const bool lookup = relative || through_fd;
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
