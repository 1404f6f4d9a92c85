#include "win32/shellapi.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::atomic<const char*> opener{"xdg-open"};

}  // namespace

HINSTANCE ShellExecute(HWND, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory, INT) {
  if (lpOperation != nullptr && std::strcmp(lpOperation, "open") != 0) return SE_ERR_NOASSOC;
  if ((lpParameters != nullptr && *lpParameters != '\0') || (lpDirectory != nullptr && *lpDirectory != '\0')) {
    return SE_ERR_NOASSOC;
  }
  if (lpFile == nullptr || *lpFile == '\0') return SE_ERR_FNF;
  // A text that starts with '-' would be read by the opener as one of its own options.
  if (lpFile[0] == '-') return SE_ERR_FNF;
  const std::string program = opener.load();
  const std::string file = lpFile;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return err == ENOMEM ? SE_ERR_OOM : err == EACCES ? SE_ERR_ACCESSDENIED : SE_ERR_FNF;
  // The opener runs on by itself; this waits for its end so that it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return 42;
}

void win32::SetShellOpener(const char* Program) { opener.store(Program != nullptr ? Program : "xdg-open"); }
