// Placeholder: replaced by the JSON writer.
#include "json/json_text.h"
namespace oskel::json {
void AppendQuoted(std::string& out, std::string_view text) { out += '"'; out += text; out += '"'; }
std::string Quote(std::string_view text) { std::string s; AppendQuoted(s, text); return s; }
TStringObject& TStringObject::Add(std::string_view key, std::string_view value) {
  if (text_.size() > 1) text_ += ',';
  AppendQuoted(text_, key); text_ += ':'; AppendQuoted(text_, value); return *this;
}
std::string StringObject(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  TStringObject o; for (auto& [k, v] : kv) o.Add(k, v); return o.Text();
}
std::string AlertEnvelope(std::string_view t, std::string_view o, std::string_view a, std::string_view f) {
  return "{\"alert_time\":" + Quote(t) + ",\"object\":" + Quote(o) + ",\"action\":" + Quote(a) + ",\"fields\":" + std::string(f) + "}";
}
}  // namespace oskel::json
