/*
 * Parses JSON through nlohmann's SAX interface and builds the value itself, so that it can note
 * repeated keys and stop at a depth limit. `run` feeds the text through an iterator that keeps a
 * shared byte counter; the parser calls `Builder`, which reads that counter for its offsets, and
 * `finish` turns the outcome into a value or a failure. The public parse functions each make a
 * fresh counter and builder and differ in how they report failure. The remaining helpers word
 * positions and values for messages.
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
  // A pointer, because the parser copies and moves the iterator: each copy updates the same
  // counter.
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

// Keeps one frame for each array or object still open, innermost last. Scalars go through `put`
// into the top frame; a finished container leaves the stack and goes through `put` into its
// parent. A handler that returns false stops the parser. `read_` must outlive the builder.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(StrictOptions o, const std::size_t* read) : opts_(o), read_(read) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Earlier members are already stored, so a key that is present now is a repeat. It is only
    // recorded here; parsing goes on.
    if (f.value.contains(k)) {
      out_.duplicates.push_back({pointer(), k, *read_});
    }
    // The key stays in the frame until its value is complete, also while a nested container is
    // open; `pointer` relies on that.
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    error_pos_ = pos;
    return false;
  }

  std::variant<StrictJson, StrictFailure> finish(bool ok) {
    // Checked first: a refused level stops the parser without a `parse_error` call, so it would
    // otherwise be reported as malformed JSON.
    if (depth_exceeded_) {
      return StrictFailure{"depth limit exceeded", depth_pos_, true};
    }
    if (!ok || !done_) {
      if (error_.empty()) {
        return StrictFailure{"malformed JSON", *read_, false};
      }
      return StrictFailure{bare_description(error_), error_pos_, false};
    }
    out_.end = *read_;
    return std::move(out_);
  }

  // The old single-message form of a failure.
  Error message() const {
    if (depth_exceeded_) {
      return Error("depth limit exceeded");
    }
    // Unlike `finish`, this keeps the parser's full text. `finish` leaves `error_` intact, so it
    // may be called before this.
    return Error(error_.empty() ? std::string("malformed JSON") : fmt::format("{} (at byte {})", error_, error_pos_));
  }

 private:
  struct Frame {
    Json value;
    std::string key;
  };

  Json::json_pointer pointer() const {
    Json::json_pointer p;
    // The last frame is left out because the path leads to it. An open child is not yet in its
    // parent array, so the array's size is the child's index: a repeat in the second object of
    // {"a":[{},{"b":1,"b":2}]} is at "/a/1".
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

  bool put(Json v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      done_ = true;
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      // Assignment replaces an earlier value, so the last of several equal keys wins.
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Json v) {
    // The new level counts itself: with a limit of 2, "[[1]]" passes and a third "[" is refused.
    if (opts_.max_depth != 0 && stack_.size() + 1 > opts_.max_depth) {
      depth_exceeded_ = true;
      depth_pos_ = *read_;
      return false;
    }
    stack_.push_back({std::move(v), {}});
    return true;
  }
  bool close() {
    // Taken out before the pop, which destroys the frame; `put` then needs the parent on top, or
    // an empty stack for the root.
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
  std::string error_;
  std::size_t error_pos_ = 0;
};


// `read` must be the counter that `b` was given. Only the trailing-text option is used here; the
// depth limit is enforced in `b`.
bool run(std::string_view text, StrictOptions opts, Builder& b, std::size_t& read) {
  CountingIterator first{text.data(), text.data(), &read};
  CountingIterator last{text.data() + text.size(), text.data(), &read};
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
  return b.message();
}

std::string text_position(std::string_view text, std::size_t offset) {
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
      // Invalid UTF-8 is replaced in the output; by default `dump` would throw on it.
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
  std::size_t read = 0;
  Builder b({.max_depth = PEER_DEPTH, .allow_trailing = false}, &read);
  auto r = b.finish(run(text, {.max_depth = PEER_DEPTH, .allow_trailing = false}, b, read));
  if (auto* v = std::get_if<StrictJson>(&r)) {
    return std::move(v->value);
  }
  // Distinct from null, which is what the valid text "null" gives.
  return Json(Json::value_t::discarded);
}

}  // namespace rt
