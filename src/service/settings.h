// The service's settings: defaults per platform, a `key = value` file, then flags.
#pragma once

#include <cstdint>
#include <string>

#include "tools/status.h"

struct TServiceSettings {
  std::string db;
  std::string log;
  // Whether a config file or a flag named db / log. A path left at the platform's default may move
  // to the fallback folder when the default's folder cannot be made (app/data_paths.h); a named
  // one never moves.
  bool db_named = false;
  bool log_named = false;
  std::string collector = "http://127.0.0.1:3000/api/events/add";
  long tick_ms = 60000;
  long connect_timeout_ms = 10000;
  long read_timeout_ms = 30000;
  int upload_batches = 400;               // at most this many batches of 500 per upload tick
  long upload_budget_ms = 0;              // how long one upload tick may post; 0: half a tick
  long long keep_sent_s = 7 * 24 * 3600;  // sent rows are deleted this long after; 0: kept
  long long max_db_mb = 1024;             // the store's cap; 0: none
  int enrich_rows = 500;                  // pending rows per select of an enrichment pass
  int enrich_threads = 2;                 // threads that describe files during a pass
  long enrich_budget_ms = 0;              // how long a pass may run; 0: until the next pass is due
  long long hash_max_mb = 256;            // a larger file is not read to be hashed (1 to 65536)
  std::uint64_t log_max_bytes = 16u << 20;
  int log_keep = 3;
  // A script of kit events (one JSON event per line, as `replay` reads) that the running sensor
  // feeds through its monitors once it has started; its components then use the scripted backend
  // instead of the platform's sources. Empty: the platform's sources.
  std::string replay;
  // Credentials for the collector; "" : none. The token file holds one bearer token (owner-only).
  std::string upload_token_file;
  std::string upload_client_cert;  // PEM; with upload_client_key (Linux)
  std::string upload_client_key;
  std::string upload_ca_file;      // PEM CAs that verify the collector instead of the system's
  // Windows: the SHA-1 thumbprint (40 hex digits, upper case) of the client certificate in the
  // machine's personal store (LocalMachine\My) for mutual TLS; "" : none.
  std::string upload_client_cert_thumbprint;
  bool upload_gzip = false;        // gzip request bodies (Linux)
  bool upload_event_id = false;    // each event object carries "event_id" (RLog::event_id)
};

// The range a numeric setting must lie in, inclusive. The config file, the flags and
// ValidateSettings share one table of them.
struct RSettingBounds {
  const char* key;
  long long min, max;
};
// The bounds of `key`; nullptr for a key that has none (text settings).
const RSettingBounds* SettingBounds(const std::string& key);

// The platform's defaults (db and log paths differ between Linux and Windows).
TServiceSettings DefaultSettings();

// Applies the `key = value` lines of `path` (keys as the fields above; '#' starts a comment).
// An unknown key, a value that is not a number or is outside the key's bounds is an error naming
// the key, the file and the line; the settings keep what earlier lines gave them.
oskel::Status LoadSettingsFile(const std::string& path, TServiceSettings* settings);
// A file larger than 1 MiB or a line longer than 4096 bytes is refused; a value quoted in an error
// is cut to 64 bytes.
// Applies one key and its value text, both trimmed of blanks at either end (a file's line and a
// flag alike); a refused value leaves the field as it was.
oskel::Status ApplySetting(const std::string& key, const std::string& value,
                           TServiceSettings* settings);
// How long one enrichment pass may run: enrich_budget_ms, or nine tenths of the two ticks between
// passes.
long EnrichBudgetMs(const TServiceSettings& settings);

// How long one upload tick may post: upload_budget_ms, or half a tick.
long UploadBudgetMs(const TServiceSettings& settings);

// The bearer token in `path`: a regular, owner-only file of this account (ReadPrivateFile) of at
// most 4 KiB holding one token (visible ASCII, blanks and line breaks around it are dropped). An
// error names the file and what is wrong, never the content.
oskel::Status ReadUploadToken(const std::string& path, std::string* token);

// What the upload's credentials need before a sensor starts: the token file as ReadUploadToken
// reads it, the client key owner-only, the certificate and the CA file readable. One line naming
// the setting and the file when not.
oskel::Status CheckUploadCredentials(const TServiceSettings& settings);

// Checks the values together: every number within its bounds, a collector URL with a scheme ...
oskel::Status ValidateSettings(const TServiceSettings& settings);
