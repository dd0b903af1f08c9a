/*
 * Parses JSON through nlohmann's SAX events, so repeated keys, nesting and estimated memory are
 * checked while the text is being read. `run` feeds the parser through a CountingIterator, whose
 * counter the Builder reads for its offsets. The Builder keeps the open arrays and objects on a
 * stack, charges for values as they come, and ends the parse by returning false from an event.
 * `finish` must come after `run` and moves the result out, so it is called once. Checker follows
 * the same events for is_json but keeps only a depth.
 */
#include "rt/json_strict.h"

#include <iterator>

#include <fmt/format.h>

namespace rt {

namespace {

// A character iterator that tells how far the reader has got.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  // The count lives outside the iterator because the parser works on its own copies; all of them
  // write to this one place.
  std::size_t* read = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *read = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// The reader's text without its "[json.exception...] parse error at ...: " head.
std::string bare_description(const std::string& what) {
  auto head = what.find("parse error");
  if (head == std::string::npos) {
    return what;
  }
  auto colon = what.find(": ", head);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// What the values of a parse take, as the allocator hands it out (each block
// with its 16-byte header): a value's own 16 bytes in its parent, an object's
// map and each member's node, an array's vector (counted twice for the room
// it grows by), a string's object and its characters past the inline 15.
namespace cost {
constexpr std::size_t VALUE = sizeof(Json);
constexpr std::size_t BLOCK = 16;
constexpr std::size_t OBJECT = 48 + BLOCK;
constexpr std::size_t MEMBER = 80 + BLOCK;
constexpr std::size_t ARRAY = 24 + BLOCK;
constexpr std::size_t ELEMENT = sizeof(Json);  // the room a vector grows by
constexpr std::size_t STRING = 32 + BLOCK;
// 15 characters cost nothing extra, 16 cost 16 + 1 + 16 = 33 bytes: the text, its terminator and
// the block header.
constexpr std::size_t text(std::size_t length) { return length > 15 ? length + 1 + BLOCK : 0; }
}  // namespace cost

class Builder : public nlohmann::json_sax<Json> {
 public:
  // `read` must be the counter handed to `run` and must outlive the Builder.
  Builder(StrictOptions o, const std::size_t* read) : opts_(o), read_(read) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override {
    return charge(cost::STRING + cost::text(v.size())) && put(Json(std::move(v)));
  }
  bool binary(binary_t& v) override { return charge(cost::STRING + v.size()) && put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return charge(cost::OBJECT) && open(Json::object()); }
  bool key(string_t& k) override {
    // Key events come only inside an object, so the top frame exists and is that object.
    Frame& f = stack_.back();
    if (f.value.contains(k)) {
      // The member is there already, but its note is new: a text of one key
      // repeated would grow this list without bound.
      if (!charge(sizeof(Duplicate) + cost::text(k.size()) + stack_.size() * (32 + cost::BLOCK))) {
        return false;
      }
      // For {"a":{"b":1,"b":2}} the second "b" is noted with the pointer /a, the key b and the
      // offset 15, the bytes up to its closing quote.
      out_.duplicates.push_back({pointer(), k, *read_});
    } else if (!charge(cost::MEMBER + cost::text(k.size()))) {
      return false;
    }
    // The key waits here until its value is complete; nested containers use frames of their own,
    // so they do not disturb it.
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return charge(cost::ARRAY) && open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    error_pos_ = pos;
    return false;
  }

  std::variant<StrictJson, StrictFailure> finish(bool ok) {
    // The limits come first: they stop the parse by returning false from an event, which leaves
    // `ok` false and `error_` empty and would otherwise read as malformed JSON.
    if (depth_exceeded_) {
      return StrictFailure{"depth limit exceeded", depth_pos_, true};
    }
    if (too_large_) {
      return StrictFailure{"size limit exceeded", too_large_pos_, false, true};
    }
    if (!ok || !done_) {
      if (error_.empty()) {
        return StrictFailure{"malformed JSON", *read_, false};
      }
      return StrictFailure{bare_description(error_), error_pos_, false};
    }
    // After a parse that refuses trailing text this is the whole length, since the reader went on
    // to the end of the input.
    out_.end = *read_;
    return std::move(out_);
  }

  // The old single-message form of a failure.
  Error message() const {
    // Reads only the flags and the error text, which `finish` leaves in place, so it may be called
    // afterwards.
    if (depth_exceeded_) {
      return Error("depth limit exceeded");
    }
    if (too_large_) {
      return Error("size limit exceeded");
    }
    return Error(error_.empty() ? std::string("malformed JSON") : fmt::format("{} (at byte {})", error_, error_pos_));
  }

 private:
  struct Frame {
    Json value;
    std::string key;
  };

  Json::json_pointer pointer() const {
    Json::json_pointer p;
    // Stops before the top frame, because the pointer names the object itself and not the key
    // inside it. In an array the number of finished elements is the index of the one being read:
    // inside the object of [0,{ the pointer is /1.
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      if (f.value.is_object()) {
        p.push_back(f.key);
      } else {
        p.push_back(std::to_string(f.value.size()));
      }
    }
    return p;
  }

  // False (and the parse ends) once the value would take more than allowed.
  bool charge(std::size_t bytes) {
    // The sum only grows: a value replaced by a repeated key is not given back.
    built_ += bytes;
    if (opts_.max_bytes != 0 && built_ > opts_.max_bytes) {
      too_large_ = true;
      too_large_pos_ = *read_;
      return false;
    }
    return true;
  }

  bool put(Json v) {
    // A member's value lives in its node (counted with its key); an element
    // in its array's vector.
    const std::size_t slot =
        stack_.empty() ? cost::VALUE : stack_.back().value.is_object() ? 0 : cost::VALUE + cost::ELEMENT;
    // With 16-byte values, [1] is charged 40 at the bracket, 32 for the 1 and 16 when the finished
    // array becomes the root, 88 in all.
    if (!charge(slot)) {
      return false;
    }
    // An empty stack means this is the outermost value, so the parse has its result.
    if (stack_.empty()) {
      out_.value = std::move(v);
      done_ = true;
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      // Assigning through the key replaces an earlier member of the same name, which is how the
      // last one wins.
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Json v) {
    // Counts the container about to open: with a limit of 2, the third bracket of [[[ gives 2 + 1
    // > 2 and is refused before a frame is made.
    if (opts_.max_depth != 0 && stack_.size() + 1 > opts_.max_depth) {
      depth_exceeded_ = true;
      depth_pos_ = *read_;
      return false;
    }
    stack_.push_back({std::move(v), {}});
    return true;
  }
  bool close() {
    // A container joins its parent only when complete. It must be popped before `put`, which takes
    // the top of the stack as the parent.
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  StrictOptions opts_;
  const std::size_t* read_;
  std::vector<Frame> stack_;
  StrictJson out_;
  bool done_ = false;
  bool depth_exceeded_ = false;
  std::size_t depth_pos_ = 0;
  std::size_t built_ = 0;
  bool too_large_ = false;
  std::size_t too_large_pos_ = 0;
  std::string error_;
  std::size_t error_pos_ = 0;
};


// Reads a value and builds nothing: syntax and depth only.
class Checker : public nlohmann::json_sax<Json> {
 public:
  explicit Checker(std::size_t max_depth) : max_depth_(max_depth) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Without a limit the depth is not counted, and nothing reads it then. With a limit of 2 the
  // third open container makes it 3 and ends the parse.
  bool open() { return max_depth_ == 0 || ++depth_ <= max_depth_; }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

bool run(std::string_view text, StrictOptions opts, Builder& b, std::size_t& read) {
  CountingIterator first{text.data(), text.data(), &read};
  CountingIterator last{text.data() + text.size(), text.data(), &read};
  // The last argument makes the parser insist on the end of the input after the value;
  // allow_trailing turns that off.
  return Json::sax_parse(first, last, &b, nlohmann::detail::input_format_t::json, !opts.allow_trailing);
}

}  // namespace

std::variant<StrictJson, StrictFailure> parse_strict_detailed(std::string_view text, StrictOptions opts) {
  std::size_t read = 0;
  Builder b(opts, &read);
  return b.finish(run(text, opts, b, read));
}

Result<StrictJson> parse_strict(std::string_view text, StrictOptions opts) {
  std::size_t read = 0;
  Builder b(opts, &read);
  auto r = b.finish(run(text, opts, b, read));
  if (auto* v = std::get_if<StrictJson>(&r)) {
    return std::move(*v);
  }
  // `finish` has shortened the description in its own failure value; this message keeps the
  // reader's full text and adds the byte position.
  return b.message();
}

std::string text_position(std::string_view text, std::size_t offset) {
  // An offset past the end is treated as the end, which keeps the loop inside the text.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      // Invalid UTF-8 would make a plain dump throw, and this text is meant for an error message.
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Json parse_peer_message(std::string_view text) {
  // The sum is never 0, so the memory limit is always on: a text of 1 MiB may build up to 17 MiB.
  auto r = parse_strict_detailed(text, {.max_depth = PEER_DEPTH, .max_bytes = text.size() + MESSAGE_BUILD});
  if (auto* v = std::get_if<StrictJson>(&r)) {
    return std::move(v->value);
  }
  // Every kind of refusal looks the same to the caller, who has to test for a discarded value.
  return Json(Json::value_t::discarded);
}

bool is_json(std::string_view text, std::size_t max_depth) {
  Checker c(max_depth);
  return Json::sax_parse(text, &c, nlohmann::detail::input_format_t::json, true);
}

}  // namespace rt
