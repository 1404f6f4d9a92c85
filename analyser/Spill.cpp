/*
 * Keeps a report's growing text in a temporary file, or in memory when none can be made, and
 * copies it with a closing tail to a path on request. Add only appends and WriteTo leaves the kept
 * text unchanged, so saves and additions can alternate. Nothing here locks: callers must not let
 * the two overlap on one Spill.
 */
#include "analyser/Spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace analyser {
namespace {

std::FILE* Unnamed() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, its name removed at once.
    std::string name = std::string(dir) + "/zorven-analyser-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    unlink(name.c_str());
  }
  // On success the stream owns the descriptor; on failure fdopen leaves it open, hence the close.
  std::FILE* f = fdopen(fd, "w+");
  if (f == nullptr) close(fd);
  return f;
}

std::string Cannot(const std::string& path, int error) { return "cannot write the report to " + path + ": " + std::strerror(error); }

}  // namespace

Spill::Spill() : file_(Unnamed()) {}

void Spill::Add(const std::string& Text) {
  if (!file_) {
    memory_ += Text;
    return;
  }
  // The first failure sticks: later text is dropped and WriteTo refuses, rather than saving a
  // report with a gap. EIO stands in when errno is 0, as error_ must become nonzero.
  if (error_ == 0 && std::fwrite(Text.data(), 1, Text.size(), file_.get()) != Text.size()) error_ = errno != 0 ? errno : EIO;
}

std::string Spill::WriteTo(const std::string& Path, const std::string& Tail) const {
  if (error_ != 0) return "cannot save the report: its lines could not be kept (" + std::string(std::strerror(error_)) + ")";
  std::FILE* out = std::fopen(Path.c_str(), "w");
  if (out == nullptr) return Cannot(Path, errno);
  bool whole = true;
  int error = 0;
  const auto put = [&](const char* data, std::size_t size) {
    if (whole && std::fwrite(data, 1, size, out) != size) whole = false, error = errno;
  };
  if (file_) {
    // pread goes past the stream's buffer, so lines still in it would be missing from the copy
    // without this flush.
    if (std::fflush(file_.get()) != 0) {
      std::fclose(out);
      return "cannot save the report: its lines could not be kept (" + std::string(std::strerror(errno)) + ")";
    }
    // By position, so that the kept lines' own end, where the next are added, stays as it is.
    std::vector<char> chunk(1 << 16);
    // 150,000 kept bytes come as 65,536, 65,536 and 18,928; the next read gives 0 and ends the
    // loop.
    for (off_t at = 0;;) {
      const ssize_t n = pread(fileno(file_.get()), chunk.data(), chunk.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        whole = false, error = errno;
        break;
      }
      if (n == 0) break;
      put(chunk.data(), static_cast<std::size_t>(n));
      at += n;
    }
  } else {
    put(memory_.data(), memory_.size());
  }
  put(Tail.data(), Tail.size());
  // Buffered output may fail only at the close, on a full disk for example; an earlier error keeps
  // precedence.
  if (std::fclose(out) != 0 && whole) whole = false, error = errno;
  return whole ? "Saved the report to " + Path : Cannot(Path, error);
}

}  // namespace analyser
