#include "platform/json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>

namespace platform::json {

Kind Value::kind() const {
  return doc_->nodes_[index_].kind;
}
bool Value::boolean() const {
  return doc_->nodes_[index_].truth;
}

std::string_view Value::text() const {
  const auto& node = doc_->nodes_[index_];
  return std::string_view(doc_->chars_).substr(node.text, node.textSize);
}

std::string_view Value::key() const {
  const auto& node = doc_->nodes_[index_];
  return std::string_view(doc_->chars_).substr(node.key, node.keySize);
}

std::size_t Value::size() const {
  return doc_->nodes_[index_].size;
}

Value::Iterator Value::begin() const {
  return {doc_, index_ + 1};
}
Value::Iterator Value::end() const {
  return {doc_, doc_->nodes_[index_].end};
}

Value::Iterator& Value::Iterator::operator++() {
  index_ = doc_->nodes_[index_].end;
  return *this;
}

// Receives the parser's events and lays the nodes out in document order.
struct Builder {
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit Builder(Document& document) : nodes(document.nodes_), chars(document.chars_) {}

  Document::Node& add(Kind kind) {
    Document::Node node;
    node.kind = kind;
    if (keyed) {
      node.key = key;
      node.keySize = keySize;
      keyed = false;
    }
    node.end = nodes.size() + 1;
    nodes.push_back(node);
    return nodes.back();
  }
  // Strings, keys and numbers may arrive in pieces; they are gathered in
  // `chars` from `pieceStart` on.
  void piece(string_view s) {
    if (!inPieces) {
      pieceStart = chars.size();
      inPieces = true;
    }
    chars.append(s.data(), s.size());
  }
  std::size_t lastPiece(string_view s) {
    piece(s);
    inPieces = false;
    return pieceStart;
  }
  Document::Node& addText(Kind kind, string_view s) {
    const std::size_t start = lastPiece(s);
    auto& node = add(kind);
    node.text = start;
    node.textSize = chars.size() - start;
    return node;
  }
  void close(std::size_t size) {
    auto& node = nodes[open.back()];
    node.end = nodes.size();
    node.size = size;
    open.pop_back();
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    open.push_back(nodes.size());
    add(Kind::Array);
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    close(n);
    return true;
  }
  bool on_object_begin(error_code&) {
    open.push_back(nodes.size());
    add(Kind::Object);
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    close(n);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    piece(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    addText(Kind::String, s);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    piece(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key = lastPiece(s);
    keySize = chars.size() - key;
    keyed = true;
    return true;
  }
  // Numbers are kept as written: whether one fits its target is decided by
  // the target, not by the parser's choice of representation.
  bool on_number_part(string_view s, error_code&) {
    piece(s);
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) {
    addText(Kind::Number, s);
    return true;
  }
  bool on_uint64(std::uint64_t, string_view s, error_code&) {
    addText(Kind::Number, s);
    return true;
  }
  bool on_double(double, string_view s, error_code&) {
    addText(Kind::Number, s);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    add(Kind::Bool).truth = b;
    return true;
  }
  bool on_null(error_code&) {
    add(Kind::Null);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  std::vector<Document::Node>& nodes;
  std::string& chars;
  std::vector<std::size_t> open;  // containers not yet closed
  std::size_t key = 0, keySize = 0;
  bool keyed = false;
  std::size_t pieceStart = 0;
  bool inPieces = false;
};

namespace {

// The value of the four hex digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  unsigned value = 0;
  const char* const last = text.data() + at + 4;
  const auto [end, ec] = std::from_chars(text.data() + at, last, value, 16);
  return ec == std::errc{} && end == last ? static_cast<int>(value) : -1;
}

// The JSON grammar allows a \u escape of a UTF-16 surrogate without its
// pair, but Boost.JSON 1.81 refuses it as a syntax error, which would cost a
// whole document for one cut-off emoji. Such an escape stands for no
// character that UTF-8 can hold, so it is read as U+FFFD: rewritten to
// \ufffd, which keeps every offset. Nullopt when there is nothing to rewrite.
std::optional<std::string> withUnpairedSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const int unit = i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, "\\" included
      continue;
    }
    const int next = unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u" ? hex4(text, i + 8) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {  // a pair: Boost.JSON reads it
      i += 12;
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

}  // namespace

Document::Document() : nodes_(1) {}

std::optional<std::string> Document::parse(std::string_view original) {
  nodes_.clear();
  chars_.clear();
  const std::optional<std::string> rewritten = withUnpairedSurrogatesReplaced(original);
  const std::string_view text = rewritten ? std::string_view(*rewritten) : original;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<Builder> parser(options, *this);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (!ec) return std::nullopt;
  nodes_.assign(1, Node{});
  chars_.clear();
  return "invalid JSON at offset " + std::to_string(used) + ": " + ec.message();
}

std::string_view kindName(Kind kind) {
  static constexpr std::string_view kNames[] = {"null",   "bool",  "number",
                                                "string", "array", "object"};
  return kNames[static_cast<int>(kind)];
}

void Decoder::mismatch(Value value, const std::string& type) {
  if (error_) return;
  std::string message = "cannot decode ";
  message += kindName(value.kind());
  if (value.kind() == Kind::Number) {
    message += ' ';
    message += value.text();
  }
  if (path_.empty()) {
    message += " into value";
  } else {
    message += " into field \"";
    for (const Step& step : path_) {
      if (step.key.empty()) {
        message += '[' + std::to_string(step.index) + ']';
      } else {
        if (&step != &path_.front()) message += '.';
        message += step.key;
      }
    }
    message += '"';
  }
  message += " of type " + type;
  error_ = std::move(message);
}

}  // namespace platform::json
