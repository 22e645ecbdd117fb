#pragma once
// XML 1.0 text appended to a caller's buffer, for documents whose element
// and attribute names are the program's own and whose texts come from
// outside.
//
// Texts are escaped ("&", "<", ">", and in attributes '"') and made fit for
// XML 1.0: every character the format cannot hold (C0 controls other than
// tab, LF and CR; U+FFFE and U+FFFF; bytes that do not begin a well-formed
// UTF-8 sequence, encoded surrogates among them) becomes U+FFFD. Characters
// that a parser would normalise away are written as references: CR
// everywhere, tab and LF in attribute values. Hand-written: libxml2's writer
// passes such characters through and the parser then refuses the document.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xml {

// Appends `text` as character data.
void appendText(std::string& out, std::string_view text);
// Appends `text` as the value of an attribute in double quotes.
void appendAttribute(std::string& out, std::string_view text);

struct Attribute {
  std::string_view name;
  std::string_view value;
};

// Elements in order; end() closes the innermost one still open. Names are
// written as given and must be XML names. Compact: nothing between tags
// unless the caller writes it with raw().
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // <?xml version="1.0" encoding="utf-8"?> and a line break.
  void declaration();
  void start(std::string_view name, std::initializer_list<Attribute> attributes = {});
  // An element with no content: <name .../>.
  void empty(std::string_view name, std::initializer_list<Attribute> attributes = {});
  void end();
  void text(std::string_view text) { appendText(out_, text); }
  // start, text, end.
  void element(std::string_view name, std::string_view text,
               std::initializer_list<Attribute> attributes = {});
  // Bytes that are XML already (a line break, a fragment written before).
  void raw(std::string_view xml) { out_.append(xml); }

 private:
  void openTag(std::string_view name, std::initializer_list<Attribute> attributes);

  std::string& out_;
  std::vector<std::string_view> open_;
};

}  // namespace platform::xml
