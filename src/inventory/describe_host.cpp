// The host record for people: `oskel status`.
#include <rapidjson/document.h>

#include "inventory/UComputer.h"

namespace {

// ram and cpu are stored as JSON string literals; shown as their text.
std::string Unquoted(const std::string& literal) {
  rapidjson::Document d;
  d.Parse(literal.c_str(), literal.size());
  if (d.HasParseError() || !d.IsString()) return literal;
  return std::string(d.GetString(), d.GetStringLength());
}

std::string ProgramCount(const std::string& software) {
  if (software.empty()) return "";
  rapidjson::Document d;
  d.Parse(software.c_str(), software.size());
  if (d.HasParseError() || !d.IsArray()) return software;
  const rapidjson::SizeType n = d.Size();
  return std::to_string(n) + (n == 1 ? " program" : " programs");
}

void Line(std::string& out, const char* name, const std::string& value) {
  std::string label = name;
  label.resize(16, ' ');
  out += "  " + label + (value.empty() ? "(unknown)" : value) + "\n";
}

}  // namespace

std::string DescribeHost(const TComInfo& info) {
  std::string out = "Host\n";
  Line(out, "computer name", info.Computername);
  Line(out, "IP address", info.realIP);
  Line(out, "MAC address", info.realMAC);
  Line(out, "adapters", info.fullAdapter);
  Line(out, "system", info.verOS);
  Line(out, "system folder", info.osDisk);
  Line(out, "processor", Unquoted(info.cpu));
  Line(out, "memory", Unquoted(info.ram));
  Line(out, "total memory", info.total_Ram.empty() ? "" : info.total_Ram + " Gb");
  Line(out, "disk", info.free_drive.empty() ? "" : info.free_drive + " (free/total)");
  Line(out, "software", ProgramCount(info.software));
  // No updates is a normal state (always so on Linux), not an unknown one.
  Line(out, "updates", info.hot_fix.empty() ? "none" : info.hot_fix.substr(1));
  return out;
}
