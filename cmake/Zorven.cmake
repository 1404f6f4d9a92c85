# Helpers shared by every target of the tree.

# Our own code builds with every warning. A warning stops the build only where it is asked for
# (ZORVEN_WERROR: scripts/build.sh and CI), so a packager's plain configure never fails on a
# warning of a newer compiler. Library headers come in through imported targets as system
# includes, so their warnings never show.
function(zorven_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ZORVEN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Embeds a file into the binary: generates a header that defines its bytes as the array SYMBOL
# (with SYMBOL_size), for the unit that registers it as a named resource. The header lands in the
# target's binary directory under embedded/, which is added to its include path.
function(zorven_embed target file symbol)
  get_filename_component(abs "${file}" ABSOLUTE)
  get_filename_component(base "${file}" NAME)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${base}.inc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DINPUT=${abs} -DOUTPUT=${out}
            -P "${PROJECT_SOURCE_DIR}/cmake/Embed.cmake"
    DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/Embed.cmake"
    COMMENT "Embedding ${base}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/embedded")
endfunction()

# Executables of the thread-sanitizer build run Qt's thread-pool tasks inline (see the file).
function(zorven_executable target)
  if(ZORVEN_SANITIZE STREQUAL "thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan/InlineThreadPool.cpp)
    target_link_libraries(${target} PRIVATE Qt6::Gui)
  endif()
endfunction()

# A manual page, compressed as Debian's policy wants it (gzip -9n: no name, no time stamp, so
# that two builds make the same file), installed into section 1.
function(zorven_man_page page)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/${page} > ${out}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page} VERBATIM)
  string(REPLACE "." "_" name "man_${page}")
  add_custom_target(${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
