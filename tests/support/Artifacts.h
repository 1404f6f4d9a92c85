#pragma once
// Where a system test keeps what it saw: screenshots, the servers' and peers' logs, the
// programs' output. Each test has a folder of its own, named after the build, the server and the
// test (artifacts/debug/jackd/Probe.ATempoChange...), so that the PipeWire variant of a test
// never overwrites the jackd one, and a failure can be read after the fact. The folder is
// made when its test first asks for it and emptied when the test starts again; a failing test
// prints its path and what it holds.
//
// The root is ZORVEN_ARTIFACTS from the environment (a soak gives each run its own), or else the
// build's own artifacts/ folder.

#include <string>

namespace zorven::test {

/// "jackd" or "pipewire": the server this test program runs against.
std::string ServerName();
/// The current test's folder (made on the first call of a test); outside a test, the root's
/// folder for this build and server.
std::string ArtifactDir();
/// Name inside the current test's folder.
std::string Artifact(const std::string& Name);
/// Installs the listener that empties each test's folder as it starts and, when the test
/// failed, prints where its artifacts are (called once, from the test main).
void WatchArtifacts();

}  // namespace zorven::test
