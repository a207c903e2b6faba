/*
 * Turns the facts gathered about one process into the JSON fields objects of the two event kinds.
 * Both builders add the image block and then the identity block through shared helpers, so those
 * keys come in the same order in both events. The creation event puts the command line first and
 * the parent keys between the two blocks.
 */
#include "monitors/process/process_fields.h"

#include "json/json_text.h"

namespace {

// Returns the index where the file name starts. For example, "C:\dir\a.exe" has its last backslash
// at 6, so the result is 7: name "a.exe", folder "C:\dir\". A path with no separator, or an empty
// one, gives 0, so it is all name. Outside a Linux path, '/' is not a separator.
size_t CutAfter(std::string_view path) {
  const bool unix_path = !path.empty() && path.front() == '/';
  size_t at = path.find_last_of(unix_path ? "/" : "\\:");
  return at == std::string_view::npos ? 0 : at + 1;
}

// The image's members, which both events carry in this order.
void AddImage(oskel::json::TStringObject& o, const RProcessFields& f) {
  o.Add("image_path", f.image_path)
      .Add("exe", f.exe)
      .Add("current_working_directory", f.current_working_directory)
      .Add("md5_hash", f.md5_hash)
      .Add("pid", f.pid)
      .Add("sha1_hash", f.sha1_hash)
      .Add("sha256_hash", f.sha256_hash);
}

// The host's and the process's identity members, which both events carry in this order.
void AddIdentity(oskel::json::TStringObject& o, const RProcessFields& f) {
  o.Add("fqdn", f.fqdn)
      .Add("host_name", f.host_name)
      .Add("integrity_level", f.integrity_level)
      .Add("sid", f.sid)
      .Add("user", f.user)
      .Add("uid", f.uid)
      .Add("signature_valid", f.signature_valid)
      .Add("signer", f.signer);
}

}  // namespace

std::string ImageFileNamePart(std::string_view image_path) {
  return std::string(image_path.substr(CutAfter(image_path)));
}

std::string ImageFolderPart(std::string_view image_path) {
  return std::string(image_path.substr(0, CutAfter(image_path)));
}

std::string SignatureValid(std::string_view signer) {
  return signer == "none" ? "not signed" : "signed";
}

std::string CreationFieldsText(const RProcessFields& f) {
  oskel::json::TStringObject o;
  o.Add("command_line", f.command_line);
  AddImage(o, f);
  o.Add("parent_image_path", f.parent_image_path)
      .Add("parent_exe", f.parent_exe)
      .Add("ppid", f.ppid);
  AddIdentity(o, f);
  for (const char* key :
       {"access_level", "call_trace", "env_vars", "guid", "parent_commandline", "parent_guid",
        "target_address", "target_guid", "target_name", "target_pid"}) {
    o.Add(key, "nil");
  }
  return o.Text();
}

std::string TerminationFieldsText(const RProcessFields& f) {
  oskel::json::TStringObject o;
  AddImage(o, f);
  AddIdentity(o, f);
  // The keys the creation event fills from facts (command line, parent image, parent exe and ppid)
  // are "nil" here.
  for (const char* key : {"command_line", "guid", "parent_commandline", "parent_exe", "parent_guid",
                          "parent_image_path", "ppid", "target_address", "target_guid",
                          "target_name", "target_pid"}) {
    o.Add(key, "nil");
  }
  return o.Text();
}
