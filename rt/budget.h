#pragma once
// A shared allowance of bytes between tasks: `take` waits, first come first
// served and up to a time limit, until its bytes fit beside those out, and
// the grant gives them back when the last copy of it goes.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/asio.h"
#include "rt/notify.h"

namespace rt {

class ByteBudget {
 public:
  using Grant = std::shared_ptr<const void>;
  explicit ByteBudget(std::size_t total);

  // A grant of `bytes`, or nothing when they did not fit within `limit`.
  // More than the whole allowance is granted once nothing else is out.
  Task<std::optional<Grant>> take(std::size_t bytes, std::chrono::steady_clock::duration limit) const;
  std::size_t out() const;
  std::size_t total() const;
  // How many takes wait.
  std::size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace rt
