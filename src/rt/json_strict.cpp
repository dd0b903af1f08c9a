#include "rt/json_strict.h"

#include <fmt/format.h>

namespace rt {

namespace {

class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(StrictOptions o) : opts_(o) {}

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
    if (f.value.contains(k)) {
      out_.duplicates.push_back({pointer(), k});
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = fmt::format("{} (at byte {})", ex.what(), pos);
    return false;
  }

  Result<StrictJson> finish(bool ok) {
    if (depth_exceeded_) {
      return Error("depth limit exceeded");
    }
    if (!ok || !done_) {
      return Error(error_.empty() ? std::string("malformed JSON") : error_);
    }
    return std::move(out_);
  }

 private:
  struct Frame {
    Json value;
    std::string key;
  };

  Json::json_pointer pointer() const {
    Json::json_pointer p;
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
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Json v) {
    if (opts_.max_depth != 0 && stack_.size() + 1 > opts_.max_depth) {
      depth_exceeded_ = true;
      return false;
    }
    stack_.push_back({std::move(v), {}});
    return true;
  }
  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  StrictOptions opts_;
  std::vector<Frame> stack_;
  StrictJson out_;
  bool done_ = false;
  bool depth_exceeded_ = false;
  std::string error_;
};

}  // namespace

Result<StrictJson> parse_strict(std::string_view text, StrictOptions opts) {
  Builder b(opts);
  bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  return b.finish(ok);
}

}  // namespace rt
