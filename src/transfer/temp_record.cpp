#include "transfer/temp_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "rt/beneath.h"
#include "rt/files.h"

namespace transfer {

namespace {

// A record names a few hundred files at most; what is larger is read no further.
constexpr std::uint64_t RECORD_LIMIT = 16u << 20;
constexpr std::string_view TEMP_ENDING = ".quillmar-tmp";

// Each entry is three texts, each ended by a NUL (no path holds one): the
// base, the folder beneath it and the temporary's name.
void remove_temp(const std::string& base, const std::string& folder, const std::string& name) {
  if (!name.ends_with(TEMP_ENDING) || name.find('/') != std::string::npos) {
    return;  // no name an import gives
  }
  auto root = rt::open_folder(base);
  if (!root) {
    return;
  }
  auto dir = rt::open_beneath(*root, folder, O_PATH | O_DIRECTORY);
  if (!dir) {
    return;
  }
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(dir->get(), name.c_str(), 0);
  }
}

}  // namespace

rt::Result<TempRecord> TempRecord::start(const std::filesystem::path& path) {
  rt::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    return rt::sys_error(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return rt::sys_error(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return rt::Error("not a regular file");
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd.get(), 0) != 0) {
    return rt::sys_error(errno);
  }
  return TempRecord(path, std::move(fd));
}

TempRecord::~TempRecord() {
  if (fd_) {
    ::unlink(path_.c_str());
  }
}

rt::Result<void> TempRecord::note(const std::filesystem::path& base, std::string_view folder, std::string_view name) {
  std::string entry = base.string();
  entry += '\0';
  entry += folder;
  entry += '\0';
  entry += name;
  entry += '\0';
  // One write for the entry: a run killed meanwhile leaves it whole or not at all.
  return rt::write_all(fd_.get(), entry);
}

void remove_left_temporaries(const std::filesystem::path& path) {
  rt::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return;  // none: the last import ended as it should
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return;  // another run's import is writing its files now
  }
  auto text = rt::read_regular(fd, RECORD_LIMIT);
  if (!text) {
    return;
  }
  std::string fields[3];
  std::size_t n = 0;
  std::size_t from = 0;
  for (std::size_t end; (end = text->find('\0', from)) != std::string::npos; from = end + 1) {
    fields[n++] = text->substr(from, end - from);
    if (n == 3) {
      remove_temp(fields[0], fields[1], fields[2]);
      n = 0;
    }
  }
  ::unlink(path.c_str());
}

}  // namespace transfer
