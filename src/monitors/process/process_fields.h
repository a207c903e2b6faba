// The fields objects of the process events: which keys, in which order, and how the facts become
// their values. Every value is a JSON string ("pid":"4"); a fact the monitor does not report is
// the text "nil".
#pragma once

#include <string>
#include <string_view>

// What the handlers gathered about one process, as texts.
struct RProcessFields {
  std::string command_line, image_path, exe, current_working_directory, md5_hash, pid, sha1_hash,
      sha256_hash, parent_image_path, parent_exe, ppid, fqdn, host_name, integrity_level, sid, user,
      uid, signature_valid, signer;
};

// The file name and the folder of an image path. A Windows path ("C:\dir\a.exe") is cut after its
// last backslash or colon; a Linux path ("/usr/bin/a") after its last slash. The folder keeps the
// separator: "C:\dir\", "/usr/bin/". A path without separator is all file name, no folder.
std::string ImageFileNamePart(std::string_view image_path);
std::string ImageFolderPart(std::string_view image_path);

// "not signed" for the signer text "none" exactly (letter case counts), "signed" for any other.
std::string SignatureValid(std::string_view signer);

// {"command_line":...,"image_path":..., ... 19 facts, then the 10 "nil" keys}: 29 keys.
std::string CreationFieldsText(const RProcessFields& f);
// {"image_path":..., ... 15 facts, then the 11 "nil" keys}: 26 keys.
std::string TerminationFieldsText(const RProcessFields& f);
