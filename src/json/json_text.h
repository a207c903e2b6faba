// The JSON text rules every text the sensor writes follows: the envelope, the fields objects, the
// file detail record and the upload batch. Input and output are UTF-8.
//
// A JSON string is the text between two double quotes with these replacements: '"', '\' and '/'
// become a backslash and the character; U+0008, U+0009, U+000A, U+000C and U+000D become \b \t \n
// \f \r; the other characters below U+0020 become \u00XX with upper-case hex digits (so every
// text is valid JSON); every character above U+007E, DEL included, is copied unchanged. Each byte
// sequence that is not valid UTF-8 (a stray byte, a cut or overlong sequence, an encoded surrogate)
// becomes one U+FFFD, so every text written is valid UTF-8. Keys follow the same rule.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace oskel::json {

// The JSON string literal of `text`, quotes included.
std::string Quote(std::string_view text);
// Appends the JSON string literal of `text` to `out`.
void AppendQuoted(std::string& out, std::string_view text);

// A flat object whose every value is a JSON string: {"k1":"v1","k2":"v2"} with no whitespace.
// The fields objects of every event kind and the file detail record are written with it.
class TStringObject {
 public:
  TStringObject& Add(std::string_view key, std::string_view value);
  std::string Text() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

// Shorthand for a whole object from ordered key/value pairs.
std::string StringObject(std::initializer_list<std::pair<std::string_view, std::string_view>> kv);

// The alert envelope stored as every event's data:
// {"alert_time":<time>,"object":<object>,"action":<action>,"fields":<fields, unchanged>}
std::string AlertEnvelope(std::string_view alert_time, std::string_view object,
                          std::string_view action, std::string_view fields_json);

}  // namespace oskel::json
