#pragma once
// Errors are values: a message and the chain of causes that led to it.
// `to_string()` gives the message alone, `chain()` the alternate form
// "message: cause: cause" used in logs and set-up failures. Where the maker
// knows what kind of failure it was (an errno value, a library's code), the
// error carries that code too, and callers branch on it, never on the words.

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace rt {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  // Empty for the program's own failures; an error made with a cause keeps
  // the cause's code (it is the same failure, told with more words).
  std::error_code code;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::error_code c) : message(std::move(msg)), code(c) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))), code(cause->code) {}

  // A new error saying `context`, caused by this one.
  [[nodiscard]] Error context(std::string context_msg) const& { return Error(std::move(context_msg), *this); }
  [[nodiscard]] Error context(std::string context_msg) && { return Error(std::move(context_msg), std::move(*this)); }

  // Messages of the causes, nearest first (the message itself not included).
  [[nodiscard]] std::vector<std::string> causes() const;
  // "message: cause: cause".
  [[nodiscard]] std::string chain() const;
  // The report printed when a program ends with this error:
  // the message, then a blank line, "Caused by:" and one cause per line.
  [[nodiscard]] std::string report() const;

  [[nodiscard]] bool is(std::errc e) const { return code == e; }
  // Nothing is at the path (ENOENT).
  [[nodiscard]] bool not_found() const { return is(std::errc::no_such_file_or_directory); }
  // Something is at the path already (EEXIST).
  [[nodiscard]] bool exists() const { return is(std::errc::file_exists); }
  [[nodiscard]] bool timed_out() const { return is(std::errc::timed_out); }
};

// An error from errno-style codes: "`what`: <strerror text>", with the code.
Error os_error(std::string what, int err);
// The system's text for `err` alone as the message, with the code: for
// callers that add their own words and path.
Error sys_error(int err);
// The code of an errno value.
inline std::error_code errno_code(int err) { return {err, std::generic_category()}; }
// The system's text for an errno value.
std::string os_text(int err);

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  [[nodiscard]] bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};


inline Result<void> ok() { return {}; }

}  // namespace rt

// `{}` prints the message, `{:#}` the message with its causes.
template <>
struct fmt::formatter<rt::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const rt::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message);
  }
};
