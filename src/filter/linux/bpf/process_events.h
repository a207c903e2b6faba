/* The records the process programs (process_events.bpf.c) put in their ring buffer, as both sides
 * see them. Plain C with fixed-size fields: compiled for the BPF target and for the sensor. */
#ifndef OSKEL_FILTER_LINUX_BPF_PROCESS_EVENTS_H
#define OSKEL_FILTER_LINUX_BPF_PROCESS_EVENTS_H

#define OSKEL_BPF_PATH_MAX 1024  /* the executed file's name as the exec named it, with its NUL */
#define OSKEL_BPF_ARGS_MAX 16384 /* argv bytes kept; a longer argument list is cut */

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
  char path[OSKEL_BPF_PATH_MAX];
  char args[OSKEL_BPF_ARGS_MAX];
};

#endif
