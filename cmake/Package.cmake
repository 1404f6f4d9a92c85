# The Debian package of the four programs: cpack -G DEB in a build tree (a Release build: see
# the README). Its dependencies come from the binaries themselves (dpkg-shlibdeps); its
# copyright file and changelog go where Debian's policy puts them.
set(zorven_doc ${CMAKE_INSTALL_DATADIR}/doc/zorven)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${zorven_doc})
# A native package (no Debian revision): its changelog is changelog.gz.
set(zorven_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${zorven_changelog}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${zorven_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(zorven_changelog ALL DEPENDS ${zorven_changelog})
install(FILES ${zorven_changelog} DESTINATION ${zorven_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorven)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZORVEN developers <zorven@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MIDI clock tempo detector, analyser, probe and reference clock")
# The long description under the summary (no semicolons: CMake would take them for a list).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ZORVEN diagnoses MIDI equipment that sends a MIDI clock, on JACK (jackd or
PipeWire) and the ALSA sequencer.
 * zorven, the detector window: the clocks in each 2.5 s window, the tempo in
   whole BPM, with a coloured status line.
 * zorven-analyser, a window with the tempo and its uncertainty, the jitter,
   the transport, what went wrong, and live charts.
 * zorven-probe, the same on the command line, with recording and replay.
 * zorven-clock, an exact MIDI clock on JACK, or one with faults on purpose,
   to test the gear that follows one.
Each program has its manual page.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries found by their links: the detector window's fonts. It is laid out for
# Arial's widths, which Liberation Sans has; without it a system falls back to a wider font
# (DejaVu Sans) and the window's lines are cut. The sans font of MS Sans Serif's place is
# DejaVu's.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "jackd2 | pipewire-jack")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
