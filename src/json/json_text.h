// The JSON text rules every text the sensor writes follows: the envelope, the fields objects, the
// file detail record and the upload batch. Input and output are UTF-8.
//
// A JSON string is the text between two double quotes with these replacements: '"', '\' and '/'
// become a backslash and the character; U+0008, U+0009, U+000A, U+000C and U+000D become \b \t \n
// \f \r; the other characters below U+0020 become \u00XX with upper-case hex digits (so every
// text is valid JSON); so do DEL, the C1 controls U+0080..U+009F and the line and paragraph
// separators U+2028 and U+2029, which JSON allows raw but which readers that split text into
// lines at more than "\n" (NEL, LS, PS) would cut at: escaped, every text the sensor writes is one
// line wherever it is read, and the log holds each batch exactly as it was posted. Every other
// character above U+007E is copied unchanged. Each byte
// sequence that is not valid UTF-8 (a stray byte, a cut or overlong sequence, an encoded surrogate)
// becomes one U+FFFD, so every text written is valid UTF-8. Keys follow the same rule.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace oskel::json {

// When text[at] begins DEL, a C1 control or U+2028/U+2029: the character's length in bytes (its
// code point in *cp); 0 otherwise. The writer escapes these although JSON allows them raw.
std::size_t RawBreakAt(std::string_view text, std::size_t at, char32_t* cp);
// Appends \uXXXX for `cp` (at most U+FFFF), with upper-case hex digits.
void AppendUnicodeEscape(std::string& out, char32_t cp);

// Appends `json`, a valid JSON text, with the characters RawBreakAt finds written as \u escapes:
// the same JSON value (in a valid text they can only stand inside strings), written as the
// writer writes it. For texts stored by earlier versions, which copied them raw.
void AppendJsonText(std::string& out, std::string_view json);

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
