#pragma once
// The host's lines on an extension's standard input.

#include <optional>
#include <string>
#include <vector>

namespace kit {

// Lines of a descriptor, without their "\n" (and one "\r" before it); the
// last line may lack its "\n". A read error counts as the end. With a stop
// descriptor (a signalfd), its turning readable ends the lines too, between
// two of them.
class LineReader {
 public:
  explicit LineReader(int fd, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd) {}

  // The next line; nothing at the end.
  std::optional<std::string> next();

 private:
  std::string take(std::size_t end, std::size_t next);
  void fill();

  int fd_;
  int stop_fd_;
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);  // a pipe hands over at most this at a time
  std::string buf_;
  std::size_t start_ = 0;  // where the next line begins
  std::size_t scan_ = 0;   // searched for "\n" up to here
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace kit
