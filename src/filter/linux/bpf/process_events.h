/* The records the process programs (process_events.bpf.c) put in their ring buffer, as both sides
 * see them. Plain C with fixed-size fields: compiled for the BPF target and for the sensor. */
#ifndef OSKEL_FILTER_LINUX_BPF_PROCESS_EVENTS_H
#define OSKEL_FILTER_LINUX_BPF_PROCESS_EVENTS_H

#define OSKEL_BPF_PATH_MAX 1024  /* the executed file's name as the exec named it, with its NUL */
#define OSKEL_BPF_ARGS_MAX 16384 /* argv bytes kept; a longer argument list is cut */
#define OSKEL_BPF_NAME_MAX 256   /* the executed file's own name (its directory entry), with NUL */

enum oskel_bpf_kind { OSKEL_BPF_FORK = 1, OSKEL_BPF_EXEC = 2, OSKEL_BPF_EXIT = 3 };

/* Every record begins so. pid is the process (thread group id); uid and euid its credentials
 * when the event happened. */
struct oskel_bpf_head {
  unsigned int kind;
  unsigned int pid;
  unsigned int uid;
  unsigned int euid;
};

/* A process (not a thread) forked: parent_pid with its thread parent_tid made pid. */
struct oskel_bpf_fork {
  struct oskel_bpf_head head;
  unsigned int parent_pid;
  unsigned int parent_tid;
};

/* Process pid ended: the thread group leader exited. */
struct oskel_bpf_exit {
  struct oskel_bpf_head head;
};

/* Process pid started an image. The record ends after args_len bytes of args. */
struct oskel_bpf_exec {
  struct oskel_bpf_head head;
  unsigned int parent_pid;   /* real parent's thread group id */
  unsigned int path_len;     /* bytes of path before its NUL; 0: unreadable */
  unsigned int args_len;     /* bytes of args: the arguments, each ended by NUL */
  unsigned int args_cut;     /* 1: the argument list was longer than OSKEL_BPF_ARGS_MAX */
  /* The file the exec ran (bprm->file, the interpreter of a script): its inode number, size and
   * modification time when it started, which tell later whether a path or descriptor still
   * reaches that version of it; file_known 0 when they could not be read. file_fs_magic is its
   * file system's magic number (statfs' f_type), taken here so that the sensor never has to ask
   * a user-space file system (FUSE), which could hold the question, what it is. */
  unsigned int file_known;
  unsigned int name_len;     /* bytes of name before its NUL */
  unsigned long long file_inode;
  unsigned long long file_size;
  long long file_mtime_ns;
  unsigned long long file_fs_magic;
  char name[OSKEL_BPF_NAME_MAX]; /* the file's own name: "true", "memfd:x" */
  char path[OSKEL_BPF_PATH_MAX];
  char args[OSKEL_BPF_ARGS_MAX];
};

#endif
