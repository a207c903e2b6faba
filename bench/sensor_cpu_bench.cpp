// The sensor's CPU on a workload, as a user runs it: `oskel run` (default settings, a fresh store
// in a temp folder, no collector) next to either a steady stream of execs or a command (a build).
// The sensor's CPU is its own user+system time (/proc/PID/stat) over the workload; the baseline is
// the workload's own CPU (its processes' rusage), so the ratio says what watching costs per unit
// of the host's work. Then the process rows the sensor stored, and the share of them that name no
// user or no image, and the file rows per kind (with the default rules: the executable set). Needs root (the kernel sources).
//
// --auditd runs Debian's auditd beside the sensor, on the same execs over the same window, with
// one rule for every execve (auditctl -a always,exit -F arch=b64 -S execve): its CPU is the
// auditd daemon's plus the kernel's kauditd thread's (where audit's records are queued and sent
// to the daemon; both counted), and the bench prints the sensor's CPU over it. The work audit and
// the eBPF programs do in the exec'ing process itself is charged to the workload, for both.
// auditd must not be running already; its rule and its enabled flag are put back afterwards.
// --process-only switches the other monitors off in the fresh store (Config Filter 0 for every
// object but Process), so that the sensor's CPU is that of process events alone, as auditd's is
// of execs alone, on a host where other work writes files.
//
//   sensor_cpu_bench --oskel build/oskel --rate 100 --seconds 30
//   sensor_cpu_bench --oskel build/oskel --auditd --rate 100000 --seconds 20   (a storm)
//   sensor_cpu_bench --oskel build/oskel -- cmake --build /tmp/b -j2
//   sensor_cpu_bench --oskel build/oskel --show-files 200 -- ...   (lists the files of the rows)
//
// --every-file TREE runs a second sensor beside the first, on a store of its own whose file rules
// are Filter 2 (every file created, written or deleted), on the same command, and then the plain
// program on TREE (the folder the command leaves its files in): the three digests and the MIME
// type of every regular file there changed since the start, in this process, one read each
// (bench/plain_digests.h). It prints the second sensor's CPU over the plain program's.
// After the command each sensor is given time to describe the rows it stored (up to 180 s, until
// no row waits for its file facts), so the digests of the last files count too.
//
//   sensor_cpu_bench --oskel build/oskel --every-file /tmp/b -- cmake --build /tmp/b -j2
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plain_digests.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(std::vector<std::string> args, const char* out) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out != nullptr) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// user+system seconds of `pid` (fields 14 and 15 of /proc/PID/stat).
double CpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Runs `args` to its end; true when it exited with 0.
bool Run(std::vector<std::string> args) {
  pid_t p = Spawn(std::move(args), "/dev/null");
  int status = 0;
  return p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The process whose comm is `name` (a kernel thread such as kauditd); -1 when none.
pid_t ProcessNamed(const std::string& name) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

// Debian's auditd in the foreground with one rule for every execve, for as long as it lives.
class TAuditd {
 public:
  bool Start(const std::string& out) {
    if (ProcessNamed("auditd") > 0) {
      std::fprintf(stderr, "auditd runs already: stop it first\n");
      return false;
    }
    daemon_ = Spawn({"auditd", "-n"}, out.c_str());
    if (daemon_ < 0) {
      std::fprintf(stderr, "cannot start auditd (apt-get install auditd)\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The backlog Debian's own rules set (the kernel's default, 64, loses records in a storm).
    ruled_ = Run({"auditctl", "-b", "8192"}) && Run({"auditctl", "-e", "1"}) &&
             Run({"auditctl", "-a", "always,exit", "-F", "arch=b64", "-S", "execve"});
    if (!ruled_) std::fprintf(stderr, "auditctl failed; auditd's output: %s\n", out.c_str());
    kauditd_ = ProcessNamed("kauditd");
    return ruled_;
  }
  ~TAuditd() {
    if (ruled_) Run({"auditctl", "-d", "always,exit", "-F", "arch=b64", "-S", "execve"});
    if (daemon_ > 0) {
      Run({"auditctl", "-e", "0"});
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }
  // auditd's CPU and kauditd's, in seconds.
  double DaemonCpu() const;
  double KernelThreadCpu() const;

 private:
  pid_t daemon_ = -1, kauditd_ = -1;
  bool ruled_ = false;
};

double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The process rows the sensor stored, per kind, and how many of them name no user or no image.
void PrintProcessRows(const std::string& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::printf("  cannot open %s: %s\n", db_path.c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  const char* sql =
      "SELECT name, count(*), sum(json_extract(data, '$.fields.user') = ''),"
      " sum(json_extract(data, '$.fields.image_path') = '') FROM Logs"
      " WHERE name IN ('Create Process', 'Terminate Process') GROUP BY name ORDER BY name";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const double rows = sqlite3_column_double(stmt, 1);
      std::printf("  %-17s %6.0f rows, user empty %5.1f %%, image empty %5.1f %%\n",
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), rows,
                  rows > 0 ? 100 * sqlite3_column_double(stmt, 2) / rows : 0.0,
                  rows > 0 ? 100 * sqlite3_column_double(stmt, 3) / rows : 0.0);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// The file rows the sensor stored, per kind, and the files they name (at most `show` of them).
void PrintFileRows(const std::string& db_path, int show) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* counts =
      "SELECT name, count(*), count(DISTINCT json_extract(data, '$.fields.file_path')) FROM Logs"
      " WHERE name LIKE '% File' GROUP BY name ORDER BY name";
  if (sqlite3_prepare_v2(db, counts, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::printf("  %-17s %6d rows, %d files\n",
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  sqlite3_column_int(stmt, 1), sqlite3_column_int(stmt, 2));
    }
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;  // finalized: the listing below may not prepare one
  const std::string files =
      "SELECT json_extract(data, '$.fields.file_path'), group_concat(substr(name, 1, 1), '')"
      " FROM Logs WHERE name LIKE '% File' GROUP BY 1 ORDER BY min(rowid) LIMIT " +
      std::to_string(show);
  if (show > 0 && sqlite3_prepare_v2(db, files.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::printf("    %-6s %s\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
// Rows of the store that wait for their file facts (-1: the store cannot be read).
long PendingRows(const std::string& db_path) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM Logs WHERE full_data = 'no'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

// A fresh store at `db_path` with its default settings, then `update` run on it.
bool PrepareStore(const std::string& oskel, const std::string& db_path, const char* update) {
  sqlite3* db = nullptr;
  const bool ok = Run({oskel, "init", "--db", db_path}) &&
                  sqlite3_open(db_path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, update, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!ok) std::fprintf(stderr, "cannot prepare %s (%s)\n", db_path.c_str(), update);
  return ok;
}

// Every CPU's busy seconds since boot (/proc/stat: all but idle and iowait): the host's work.
double HostCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long v[10] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  const unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  return double(busy) / sysconf(_SC_CLK_TCK);
}

double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct RPlainPass {
  long files = 0;
  double bytes = 0, cpu = 0;
};

// The plain program over `tree`: digests and type of every regular file changed since `since`.
RPlainPass PlainPass(const std::filesystem::path& tree, std::filesystem::file_time_type since) {
  RPlainPass r;
  const double before = SelfCpu();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           tree, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->is_symlink(fec) || it->last_write_time(fec) < since) {
      continue;
    }
    if (PlainThreeDigests(it->path().string(), true)) {
      ++r.files;
      r.bytes += static_cast<double>(it->file_size(fec));
    }
  }
  r.cpu = SelfCpu() - before;
  return r;
}

double TAuditd::DaemonCpu() const { return daemon_ > 0 ? CpuOf(daemon_) : 0; }
double TAuditd::KernelThreadCpu() const { return kauditd_ > 0 ? CpuOf(kauditd_) : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string oskel = "build/oskel";
  double rate = 100, seconds = 30;
  int show_files = 0;
  bool with_auditd = false, process_only = false;
  std::string every_file_tree;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--oskel" && i + 1 < argc)
      oskel = argv[++i];
    else if (a == "--rate" && i + 1 < argc)
      rate = std::atof(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--show-files" && i + 1 < argc)
      show_files = std::atoi(argv[++i]);
    else if (a == "--auditd")
      with_auditd = true;
    else if (a == "--process-only")
      process_only = true;
    else if (a == "--every-file" && i + 1 < argc)
      every_file_tree = argv[++i];
    else if (a == "--") {
      for (++i; i < argc; ++i) command.push_back(argv[i]);
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "sensor_cpu_bench: needs root (the sensor's kernel sources)\n");
    return 2;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("oskel-cpu-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "sensor.out").string();
  if (process_only &&
      !PrepareStore(oskel, (dir / "data.db").string(),
                    "UPDATE Config SET Filter = 0 WHERE Object <> 'Process'")) {
    return 1;
  }
  const std::string every_db = (dir / "every" / "data.db").string();
  if (!every_file_tree.empty()) {
    std::filesystem::create_directories(dir / "every");
    if (!PrepareStore(oskel, every_db,
                      "UPDATE Config SET Filter = 2 WHERE Object = 'File' AND Action <> 'Read'")) {
      return 1;
    }
  }
  const auto start_sensor = [&](const std::filesystem::path& at, const std::string& output) {
    return Spawn({oskel, "run", "--db", (at / "data.db").string(), "--log",
                  (at / "log.txt").string(), "--collector", "http://127.0.0.1:9/api/events/add"},
                 output.c_str());
  };
  pid_t sensor = start_sensor(dir, out);
  pid_t every = every_file_tree.empty()
                    ? 0
                    : start_sensor(dir / "every", (dir / "every" / "sensor.out").string());
  if (sensor < 0 || every < 0) {
    std::fprintf(stderr, "cannot start %s\n", oskel.c_str());
    if (sensor > 0) kill(sensor, SIGTERM), waitpid(sensor, nullptr, 0);
    return 1;
  }
  std::unique_ptr<TAuditd> auditd;
  if (with_auditd) {
    auditd = std::make_unique<TAuditd>();
    if (!auditd->Start((dir / "auditd.out").string())) {
      auditd.reset();
      kill(sensor, SIGTERM);
      waitpid(sensor, nullptr, 0);
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // started, inventory gathered
  const double sensor_before = CpuOf(sensor), work_before = ChildrenCpu();
  const double every_before = every > 0 ? CpuOf(every) : 0;
  const double host_before = HostCpu();
  const auto files_since = std::filesystem::file_time_type::clock::now();
  const double auditd_before = auditd ? auditd->DaemonCpu() : 0;
  const double kauditd_before = auditd ? auditd->KernelThreadCpu() : 0;
  const auto start = Clock::now();
  long execs = 0;
  if (command.empty()) {
    const auto period = std::chrono::duration<double>(1.0 / rate);
    for (auto next = start; Clock::now() - start < std::chrono::duration<double>(seconds);) {
      pid_t p = Spawn({"/bin/true"}, nullptr);
      if (p > 0) waitpid(p, nullptr, 0), ++execs;
      next += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  } else {
    pid_t p = Spawn(command, (dir / "command.out").string().c_str());
    int status = 0;
    if (p > 0) waitpid(p, &status, 0);
    if (p < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the command failed; its output: %s\n",
                   (dir / "command.out").string().c_str());
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double work_cpu = ChildrenCpu() - work_before;
  const double host_cpu = HostCpu() - host_before;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the sensor handles what is queued
  // Each sensor describes what it stored (its pass runs at its tick).
  const auto described_by = Clock::now() + std::chrono::seconds(180);
  while (Clock::now() < described_by &&
         (PendingRows((dir / "data.db").string()) > 0 || (every > 0 && PendingRows(every_db) > 0))) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double sensor_cpu = CpuOf(sensor) - sensor_before;
  const double every_cpu = every > 0 ? CpuOf(every) - every_before : 0;
  const double auditd_cpu = auditd ? auditd->DaemonCpu() - auditd_before : 0;
  const double kauditd_cpu = auditd ? auditd->KernelThreadCpu() - kauditd_before : 0;
  auditd.reset();
  kill(sensor, SIGTERM);
  waitpid(sensor, nullptr, 0);
  if (every > 0) kill(every, SIGTERM), waitpid(every, nullptr, 0);
  if (command.empty()) {
    std::printf("%ld execs in %.1f s (%.0f/s)\n", execs, wall, execs / wall);
  } else {
    std::printf("command ran %.1f s\n", wall);
  }
  std::printf("  sensor CPU   %7.2f s = %5.1f %% of one core (%.0f us per exec)\n", sensor_cpu,
              100 * sensor_cpu / (wall + 2), execs ? 1e6 * sensor_cpu / execs : 0.0);
  std::printf("  workload CPU %7.2f s; sensor / workload = %.4f\n", work_cpu,
              work_cpu > 0 ? sensor_cpu / work_cpu : 0.0);
  // The sensors watch the whole host: where other work ran beside the workload, the sensor's CPU
  // over everything else the host did over the workload's time is the fair figure.
  const double others = host_cpu - sensor_cpu - (every > 0 ? every_cpu : 0);
  std::printf("  host CPU beside the sensors over the workload %7.2f s; sensor / host = %.4f\n",
              others, others > 0 ? sensor_cpu / others : 0.0);
  if (with_auditd) {
    const double audit = auditd_cpu + kauditd_cpu;
    std::printf("  auditd CPU   %7.2f s (daemon %.2f + kauditd %.2f; %.0f us per exec)\n", audit,
                auditd_cpu, kauditd_cpu, execs ? 1e6 * audit / execs : 0.0);
    std::printf("  sensor / auditd = %.2f\n", audit > 0 ? sensor_cpu / audit : 0.0);
  }
  std::printf("  rows waiting for file facts at the end: %ld\n",
              PendingRows((dir / "data.db").string()));
  PrintProcessRows((dir / "data.db").string());
  PrintFileRows((dir / "data.db").string(), show_files);
  if (every > 0) {
    const RPlainPass plain = PlainPass(every_file_tree, files_since);
    std::printf("every file (Filter 2), a second sensor on the same command:\n");
    std::printf("  sensor CPU   %7.2f s; sensor / workload = %.4f; rows waiting at the end: %ld\n",
                every_cpu, work_cpu > 0 ? every_cpu / work_cpu : 0.0, PendingRows(every_db));
    std::printf("  plain program: three digests and the type of the %ld files (%.0f MB) left in "
                "%s: %.2f s\n",
                plain.files, plain.bytes / 1e6, every_file_tree.c_str(), plain.cpu);
    std::printf("  sensor (Filter 2) / plain program = %.2f\n",
                plain.cpu > 0 ? every_cpu / plain.cpu : 0.0);
    PrintFileRows(every_db, 0);
  }
  std::printf("  files kept in %s\n", dir.string().c_str());
  return 0;
}
