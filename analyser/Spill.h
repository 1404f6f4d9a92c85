#pragma once
// Text that grows for as long as a session goes on (the report's lines: about 9 MB an hour),
// kept in a temporary file that no name points to, rather than in memory; it goes with the
// object. Copied out whole, with a tail, when a report is saved.
//
// Threads: one at a time (the runner's while its session goes on, the UI thread's after).

#include <cstdio>
#include <memory>
#include <string>

namespace analyser {

class Spill {
 public:
  /// In TMPDIR (or /tmp); in memory when no file can be made there.
  Spill();
  void Add(const std::string& Text);
  /// Writes what was kept, then Tail, to Path: what became of it, in words ("Saved the report
  /// to PATH", or what went wrong and why).
  std::string WriteTo(const std::string& Path, const std::string& Tail) const;

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  std::string memory_;  // when there is no file
  int error_ = 0;       // the first error of a write to the file (errno)
};

}  // namespace analyser
