// The file detail record: 21 members, every value a JSON string, in this order: company, content,
// creation_time, fqdn, group, hostname, md5_hash, mime_type, mode, owner, sha1_hash, sha256_hash,
// signature_valid, signer, user, uid, gid, image_path, link_target, ppid, previous_creation_time.
//
// The three digests come from one read of the file (tools/hashes.h), which on Linux also gives the
// MIME type, and the file's facts are remembered per version of it; each digest in its operation's
// own form: MD5 upper case or "No hash", SHA-1 upper case or "" for a missing file, SHA-256 lower
// case or "". A file that is there but cannot be read fails the SHA-1 operation, and with it the
// whole record. A file above the hash cap (hash_max_mb) is not read: its record carries the three
// failure values and "not hashed: <path> is N MiB, above the cap of ..." goes to the log.
//
// "user" and "uid" are "" and "0": the record describes a file, and no process belongs to it (the
// event's own "pid" stands in the fields it is merged into). The Windows sensor writes the same
// two values, so a collector reads both alike; "0" here means "no process", not the root account.
#include <exception>
#include <string>

#include "json/json_text.h"
#include "monitors/file/UFile.h"
#include "monitors/file/UFileHelp.h"
#include "tools/Utools.h"
#include "tools/hashes.h"
#include "tools/log.h"

std::string TCBFile::GetFullData(const std::string& filename) {
  try {
    const std::string company = TFileHelp::GetFileOrganization(filename);
    const std::string creation_time = TFileHelp::getcreatetime(filename);
    const std::string fqdn = Ttools::GetFullyQualifiedDomainName();
    const std::string group = TFileHelp::GetFileGroupOwner(filename);
    const std::string hostname = Ttools::GetLocalHostName();
    // Digests and, where types are told by content, the MIME type come from one read of the file
    // (or from the memory of an earlier one, while the file is unchanged).
    const oskel::FileContent content = oskel::DescribeFileContent(filename);
    const oskel::FileDigests& digests = content.digests;
    // The record of a file above the hash cap is built without digests; the log says why.
    if (digests.state == oskel::FileDigests::TState::TooLarge)
      oskel::Log("not hashed: " + digests.error);
    const std::string mime_type =
        content.mime.empty() ? TFileHelp::GetMimeType(filename) : content.mime;
    const std::string mode = TFileHelp::GetFilePermissions(filename);
    const std::string owner = TFileHelp::GetFileOwner(filename);
    const std::string md5 = oskel::MD5Text(digests);
    const std::string sha1 = oskel::SHA1Text(digests);  // throws for an unreadable file
    const std::string sha256 = oskel::SHA256Text(digests);
    const std::string signer = Ttools::GetFileSigner(filename);
    const std::string signature_valid = signer == "none" ? "no" : "yes";
    return oskel::json::StringObject({
        {"company", company},
        {"content", ""},
        {"creation_time", creation_time},
        {"fqdn", fqdn},
        {"group", group},
        {"hostname", hostname},
        {"md5_hash", md5},
        {"mime_type", mime_type},
        {"mode", mode},
        {"owner", owner},
        {"sha1_hash", sha1},
        {"sha256_hash", sha256},
        {"signature_valid", signature_valid},
        {"signer", signer},
        {"user", ""},
        {"uid", "0"},
        {"gid", "nil"},
        {"image_path", "nil"},
        {"link_target", "nil"},
        {"ppid", "nil"},
        {"previous_creation_time", "nil"},
    });
  } catch (const std::exception& e) {
    oskel::Log(std::string("error get full data: ") + e.what());
  } catch (...) {
    oskel::Log("error get full data: unknown error");
  }
  return "";
}
