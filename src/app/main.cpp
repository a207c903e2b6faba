// The oskel program: the sensor (service or foreground daemon) and its small tools.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/platform.h"
#include "app/version.h"
#include "service/settings.h"

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The service manager's switches: INSTALL, UNINSTALL, SILENT in any case, after "/" or "-".
bool IsSwitch(const std::string& arg, const char* name) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  std::string word = Lower(arg.substr(arg[1] == '-' ? 2 : 1));
  return word == name;
}

struct Flags {
  std::string config, db, log, collector;
  long tick_ms = 0;
};

void AddSettingFlags(CLI::App* cmd, Flags* f, bool all) {
  cmd->add_option("--config", f->config, "settings file of key = value lines");
  cmd->add_option("--db", f->db, "the database file");
  if (!all) return;
  cmd->add_option("--log", f->log, "the diagnostic log file");
  cmd->add_option("--collector", f->collector, "the collector's upload URL");
  const RSettingBounds* tick = SettingBounds("tick_ms");
  cmd->add_option("--tick-ms", f->tick_ms, "the timer's tick in milliseconds")
      ->check(CLI::Range(tick->min, tick->max));
}

// The flags given before the command (`oskel --db X replay F`) count as if given after it; one
// given in both places is the command's. A command that has no use for a setting refuses it.
bool TakeProgramFlags(const Flags& top, const char* command, bool all, Flags* f) {
  if (!all) {
    for (const auto& [given, name] : {std::pair{!top.log.empty(), "--log"},
                                      {!top.collector.empty(), "--collector"},
                                      {top.tick_ms > 0, "--tick-ms"}}) {
      if (given) {
        std::cerr << "oskel: " << name << " has no meaning for `oskel " << command << "`\n";
        return false;
      }
    }
  }
  if (f->config.empty()) f->config = top.config;
  if (f->db.empty()) f->db = top.db;
  if (f->log.empty()) f->log = top.log;
  if (f->collector.empty()) f->collector = top.collector;
  if (f->tick_ms <= 0) f->tick_ms = top.tick_ms;
  return true;
}

// Defaults, then the config file, then the flags.
bool ResolveSettings(const Flags& f, TServiceSettings* s) {
  *s = DefaultSettings();
  if (!f.config.empty()) {
    oskel::Status st = LoadSettingsFile(f.config, s);
    if (!st.ok()) {
      std::cerr << "oskel: " << st.message() << "\n";
      return false;
    }
  }
  // Through ApplySetting: a flag's text is trimmed as a file's value is.
  oskel::Status st;
  if (!f.db.empty()) st = ApplySetting("db", f.db, s);
  if (st.ok() && !f.log.empty()) st = ApplySetting("log", f.log, s);
  if (st.ok() && !f.collector.empty()) st = ApplySetting("collector", f.collector, s);
  if (f.tick_ms > 0) s->tick_ms = f.tick_ms;
  if (st.ok()) st = ValidateSettings(*s);
  if (!st.ok()) {
    std::cerr << "oskel: " << st.message() << "\n";
    return false;
  }
  return true;
}

int ServiceSwitches(const std::vector<std::string>& args) {
  bool install = false, uninstall = false, silent = false;
  std::string config;
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsSwitch(args[i], "install")) install = true;
    else if (IsSwitch(args[i], "uninstall")) uninstall = true;
    else if (IsSwitch(args[i], "silent")) silent = true;
    else if (args[i] == "--config" && i + 1 < args.size()) config = args[++i];
    else {
      std::cerr << "oskel: unexpected argument \"" << args[i] << "\" with /INSTALL or /UNINSTALL\n";
      return 2;
    }
  }
  if (install && uninstall) {
    std::cerr << "oskel: give /INSTALL or /UNINSTALL, not both\n";
    return 2;
  }
  return install ? oskel::app::InstallCommand(silent, config)
                 : oskel::app::UninstallCommand(silent);
}

}  // namespace

int main(int argc, char** argv) {
  oskel::app::PrepareProcess();
  const std::vector<std::string> all = oskel::app::ProgramArguments(argc, argv);
  std::vector<const char*> argv_utf8;
  for (const std::string& a : all) argv_utf8.push_back(a.c_str());
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return IsSwitch(a, "install") || IsSwitch(a, "uninstall");
      })) {
    return ServiceSwitches(args);
  }

  CLI::App app{"Oskel: endpoint telemetry sensor (service Oskel_Travune, \"Travune\")"};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", oskel::app::VersionText(), "print the version and exit");
  Flags top_flags, run_flags, init_flags, status_flags, replay_flags;
  std::string script;
  // Without a command the settings flags belong to the program itself: a service's command line
  // is `Oskel.exe --config FILE`. Given before a command, they are that command's.
  AddSettingFlags(&app, &top_flags, true);
  CLI::App* run = app.add_subcommand("run", "run the sensor in the foreground");
  AddSettingFlags(run, &run_flags, true);
  CLI::App* init = app.add_subcommand("init", "create the database with its tables and Config");
  AddSettingFlags(init, &init_flags, false);
  CLI::App* status = app.add_subcommand("status", "show events, Config and the host record");
  AddSettingFlags(status, &status_flags, false);
  bool status_json = false;
  status->add_flag("--json", status_json,
                   "one line of JSON; exit code 0 healthy, 1 degraded, 2 not running");
  CLI::App* replay = app.add_subcommand("replay", "feed a script of kit events through the monitors");
  replay->add_option("FILE", script, "the script: one JSON event per line")->required();
  AddSettingFlags(replay, &replay_flags, true);

  try {
    app.parse(static_cast<int>(argv_utf8.size()), argv_utf8.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  TServiceSettings s;
  if (*init) {
    if (!TakeProgramFlags(top_flags, "init", false, &init_flags)) return 2;
    return ResolveSettings(init_flags, &s) ? oskel::app::InitDatabase(s) : 2;
  }
  if (*status) {
    if (!TakeProgramFlags(top_flags, "status", false, &status_flags)) return 2;
    return ResolveSettings(status_flags, &s) ? oskel::app::ShowStatus(s, status_json) : 2;
  }
  if (*replay) {
    if (!TakeProgramFlags(top_flags, "replay", true, &replay_flags)) return 2;
    return ResolveSettings(replay_flags, &s) ? oskel::app::ReplayScript(s, script) : 2;
  }
  if (!TakeProgramFlags(top_flags, "run", true, &run_flags)) return 2;
  if (!ResolveSettings(run_flags, &s)) return 2;
  // `oskel` alone: the service under the service control manager on Windows, `oskel run` on Linux.
  return *run ? oskel::app::RunSensor(s) : oskel::app::RunWithoutCommand(s);
}
