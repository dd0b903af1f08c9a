#pragma once
// Every log line of the test program from now on also lands in a file the
// test reads (the pipeline is process-wide: one capture a program is enough).

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "rt/logging.h"

namespace testsupport {

class LogCapture {
 public:
  // Lines at `filter` (the logging layer's syntax) and above.
  explicit LogCapture(const char* filter = "info") {
    char path[] = "/tmp/qm-test-log-XXXXXX";
    int fd = ::mkstemp(path);
    path_ = path;
    file_ = ::fdopen(fd, "w+");
    qlog::install(qlog::Config{*qlog::Filter::parse(filter), false}, file_);
  }
  // The pipeline keeps writing to the file; it is only unlinked.
  ~LogCapture() { ::unlink(path_.c_str()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::fflush(file_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t count(const std::string& needle) {
    auto t = text();
    std::size_t n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace testsupport
