/* The few kernel types the process programs read, declared by hand for CO-RE: every field access
 * is relocated by name against the running kernel's BTF when the programs load, so these need
 * neither the kernel's layout nor its full type dump (vmlinux.h), only the right field names. */
#ifndef OSKEL_FILTER_LINUX_BPF_KERNEL_TYPES_H
#define OSKEL_FILTER_LINUX_BPF_KERNEL_TYPES_H

typedef unsigned char __u8;
typedef short int __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
typedef long long __s64;
typedef unsigned long long __u64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;
typedef int pid_t;
typedef _Bool bool;
enum { false = 0, true = 1 };

enum bpf_map_type { BPF_MAP_TYPE_ARRAY = 2, BPF_MAP_TYPE_PERCPU_ARRAY = 6, BPF_MAP_TYPE_RINGBUF = 27 };
/* Ring buffer records: one that does not wake the reader, one that wakes it whatever it has read
 * (without either, a record wakes the reader only when it has read everything before it). */
enum { BPF_RB_NO_WAKEUP = 1, BPF_RB_FORCE_WAKEUP = 2 };

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

typedef struct {
  __u32 val;
} kuid_t;

struct cred {
  kuid_t uid;
  kuid_t euid;
};

struct mm_struct {
  unsigned long arg_start;
  unsigned long arg_end;
};

struct task_struct {
  pid_t pid;
  pid_t tgid;
  struct task_struct *real_parent;
  const struct cred *real_cred;
  struct mm_struct *mm;
};

struct timespec64 {
  __s64 tv_sec;
  long tv_nsec;
};

/* The modification time is i_mtime_sec/i_mtime_nsec from Linux 6.11, __i_mtime (6.6 to 6.10),
 * i_mtime before: the programs ask which one the running kernel has (bpf_core_field_exists). */
struct super_block {
  unsigned long s_magic;
};

struct inode {
  struct super_block *i_sb;
  unsigned long i_ino;
  __s64 i_size;
  __s64 i_mtime_sec;
  __u32 i_mtime_nsec;
};
struct inode___6_6 {
  struct timespec64 __i_mtime;
};
struct inode___5_x {
  struct timespec64 i_mtime;
};

struct qstr {
  union {
    struct {
      __u32 hash;
      __u32 len;
    };
    __u64 hash_len;
  };
  const unsigned char *name;
};

struct dentry {
  struct dentry *d_parent;
  struct qstr d_name;
};

struct vfsmount {
  struct dentry *mnt_root;
};

/* A mounted file system as the kernel keeps it: the vfsmount a path names is its member mnt. */
struct mount {
  struct mount *mnt_parent;
  struct dentry *mnt_mountpoint;
  struct vfsmount mnt;
};

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};

struct file {
  struct path f_path;
  struct inode *f_inode;
};

struct linux_binprm {
  struct file *file;
  const char *filename;
  const char *interp;
};

#pragma clang attribute pop

#endif
