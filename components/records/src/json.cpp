// The JSON source: nlohmann's SAX parser over an input that reports how far
// it has read, building the module's tree with positions and with every
// member kept in document order (duplicates included).

#include <algorithm>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvel_records/records.h"
#include "tarvel_records/utf8.h"

namespace tarvel_records {
namespace {

// Turns byte offsets (counts of bytes read) into lines and columns. Offsets
// asked for mostly grow, so the scan resumes where it stopped.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}

  Position at(std::size_t offset) {
    if (offset > text_.size()) offset = text_.size();
    if (offset < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{line_, offset - line_start_};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// A character iterator that publishes how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class TreeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  TreeBuilder(std::string_view text, const char** cursor) : text_(text), lines_(text), cursor_(cursor) {}

  bool null() { return add(scalar(Node::Kind::Null, false)); }

  bool boolean(bool value) {
    Node n = scalar(Node::Kind::Bool, false);
    n.boolean = value;
    return add(std::move(n));
  }

  bool number_integer(number_integer_t value) {
    if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    Node n = scalar(Node::Kind::Negative, true);
    n.negative_value = value;
    return add(std::move(n));
  }

  bool number_unsigned(number_unsigned_t value) {
    Node n = scalar(Node::Kind::Unsigned, true);
    n.unsigned_value = value;
    return add(std::move(n));
  }

  bool number_float(number_float_t value, const string_t& literal) {
    Node n = scalar(Node::Kind::Float, true);
    n.float_value = value;
    // The parser turns integers beyond 64 bits into floats; integer readers
    // must still see an out-of-range integer, not a float.
    const std::string_view digits = std::string_view(literal).substr(!literal.empty() && literal[0] == '-' ? 1 : 0);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      n.oversized_integer = true;
      n.text = literal;
    }
    return add(std::move(n));
  }

  bool string(string_t& value) {
    Node n = scalar(Node::Kind::String, false);
    n.text = std::move(value);
    return add(std::move(n));
  }

  bool binary(binary_t&) { return false; }  // JSON text never carries binary values

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    frames_.back().key = std::move(key);
    frames_.back().key_end = position(consumed());
    return true;
  }

  bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& ex) {
    // A token cut short by a line feed is reported on the line it began.
    if (offset > 0 && offset <= text_.size() && text_[offset - 1] == '\n') --offset;
    error_.emplace(Error::custom(describe(ex.what())));
    error_->at(Source::Json, position(offset));
    return false;
  }

  Result<Node> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

 private:
  struct Frame {
    Node node;
    std::string key;
    Position key_end;
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  Position position(std::size_t offset) { return lines_.at(offset); }

  // A number is only known to end once the parser has read the character
  // after it; that character is not part of the value.
  Node scalar(Node::Kind kind, bool number) {
    std::size_t offset = consumed();
    if (number && offset > 0 && !is_number_char(text_[offset - 1])) --offset;
    Node n;
    n.kind = kind;
    n.source = Source::Json;
    n.end = position(offset);
    n.start = n.end;
    return n;
  }

  bool open(Node::Kind kind) {
    if (frames_.size() >= MAX_DEPTH) {
      error_.emplace(Error::custom("recursion limit exceeded"));
      error_->at(Source::Json, position(consumed()));
      return false;
    }
    Frame frame;
    frame.node.kind = kind;
    frame.node.source = Source::Json;
    frame.node.start = position(consumed());
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    Node n = std::move(frames_.back().node);
    frames_.pop_back();
    n.end = position(consumed());
    return add(std::move(n));
  }

  bool add(Node n) {
    if (frames_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& parent = frames_.back();
    if (parent.node.kind == Node::Kind::Array) {
      parent.node.items.push_back(std::move(n));
    } else {
      parent.node.members.push_back(Member{std::move(parent.key), parent.key_end, std::move(n)});
    }
    return true;
  }

  // nlohmann's text without its prefix ("[json.exception...] parse error at
  // line L, column C: "); bytes that are not UTF-8 are replaced so that the
  // message can travel inside JSON answers.
  static std::string describe(std::string_view what) {
    if (auto at = what.find("parse error"); at != std::string_view::npos) {
      if (auto colon = what.find(": ", at); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    if (what.ends_with("; expected end of input")) return "trailing characters";
    return utf8::decode_lossy(what);
  }

  std::string_view text_;
  LineIndex lines_;
  const char** cursor_;
  std::vector<Frame> frames_;
  Node root_;
  std::optional<Error> error_;
};

}  // namespace

Result<Node> parse_json(std::string_view text) {
  const char* cursor = text.data();
  TreeBuilder builder(text, &cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  try {
    nlohmann::json::sax_parse(first, last, &builder);
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(Error::custom(utf8::decode_lossy(ex.what())));
  }
  return std::move(builder).result();
}

}  // namespace tarvel_records
