#pragma once
// The runtime directory the program falls back on when XDG_RUNTIME_DIR is not set.

namespace vcl::detail {

/// Whether Path may serve as this user's runtime directory, making it (mode 0700) when it does
/// not exist. It serves only as a real directory, not a symbolic link, owned by this user and
/// open to nobody else: Qt, and the MIDI libraries that look there (PipeWire's JACK library
/// finds its server's socket through it), would otherwise use a directory that a stranger who
/// made it first in /tmp controls.
bool UsableRuntimeDir(const char* Path);

}  // namespace vcl::detail
