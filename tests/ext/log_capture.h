#pragma once
// Every log line of the test program from now on also lands in a file the
// test reads.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "logging.h"

namespace ext_test {

class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/qm-ext-log-XXXXXX";
    int fd = ::mkstemp(path);
    path_ = path;
    file_ = ::fdopen(fd, "w+");
    qlog::install(qlog::Config{*qlog::Filter::parse("info"), false}, file_);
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

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// The one capture of the test program (the pipeline is process-wide).
inline LogCapture& logs() {
  static LogCapture capture;
  return capture;
}

}  // namespace ext_test
