#pragma once
// The shell's open: a text (a web address, a file) handed to the desktop's opener.

#include <cstdint>

using HWND = std::uintptr_t;
using HINSTANCE = std::intptr_t;
using LPCSTR = const char*;
using INT = int;

inline constexpr INT SW_HIDE = 0;
inline constexpr INT SW_SHOWNORMAL = 1;

// Results of ShellExecute up to 32 are errors.
inline constexpr HINSTANCE SE_ERR_FNF = 2;
inline constexpr HINSTANCE SE_ERR_ACCESSDENIED = 5;
inline constexpr HINSTANCE SE_ERR_OOM = 8;
inline constexpr HINSTANCE SE_ERR_NOASSOC = 31;

/// Verb "open" (or none): hands lpFile to the desktop's opener (xdg-open) as its one argument,
/// started directly, without a shell, so that no text can become a command; the opener runs on
/// by itself. Returns a value above 32 when it was started. An empty file opens nothing
/// (SE_ERR_FNF); other verbs, parameters and a working directory are not offered
/// (SE_ERR_NOASSOC).
HINSTANCE ShellExecute(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                       INT nShowCmd);

namespace win32 {
/// Tests: the program that ShellExecute starts in place of xdg-open (nullptr: xdg-open again).
void SetShellOpener(const char* Program);
}  // namespace win32
