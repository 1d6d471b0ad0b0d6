# Test: installs the build in BUILD_DIR into a fresh prefix under WORK_DIR
# beside files of other programs, runs the installed `tessel` once (so that
# Python leaves its bytecode there), then the target `uninstall`, and checks
# that every file of the install and this project's folders are gone while
# the other programs' files and the shared folders stay.
# Run by ctest as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DWITH_PYTHON=... -P uninstall_check.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var BUILD_DIR WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "uninstall_check.cmake needs -D${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}${err}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(manifest ${BUILD_DIR}/install_manifest.txt)
file(REMOVE_RECURSE ${WORK_DIR})
# Another program's files in the folders the install shares with it.
file(WRITE ${prefix}/bin/other-tool "#!/bin/sh\n")
file(WRITE ${prefix}/share/man/man1/other-tool.1.gz "")
file(MAKE_DIRECTORY ${prefix}/lib/pkgconfig)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(STRINGS ${manifest} installed)
list(LENGTH installed count)
if(count LESS 20)
  message(FATAL_ERROR "the manifest lists only ${count} files:\n${installed}")
endif()
if(WITH_PYTHON)
  run(${CMAKE_COMMAND} -E env --unset=PYTHONDONTWRITEBYTECODE --unset=PYTHONPATH ${prefix}/bin/tessel --help)
  file(GLOB_RECURSE bytecode ${prefix}/*.pyc)
  if(NOT bytecode)
    message(FATAL_ERROR "the installed tessel left no bytecode under ${prefix}: the check would prove nothing")
  endif()
endif()

run(${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall)

foreach(file IN LISTS installed)
  if(EXISTS ${file} OR IS_SYMLINK ${file})
    message(FATAL_ERROR "left after uninstall: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE ${prefix} ${prefix}/*)
foreach(path IN LISTS left)
  if(path MATCHES "(^|/)(tessel|Tessel|orv-can-flasher|__pycache__)(/|$)" OR path MATCHES "\\.pyc$")
    message(FATAL_ERROR "left after uninstall: ${prefix}/${path}")
  endif()
endforeach()
foreach(kept bin/other-tool share/man/man1/other-tool.1.gz lib/pkgconfig)
  if(NOT EXISTS ${prefix}/${kept})
    message(FATAL_ERROR "uninstall removed ${prefix}/${kept}, which the install did not write")
  endif()
endforeach()
if(EXISTS ${manifest})
  message(FATAL_ERROR "the manifest is still there: a second uninstall would list files long gone")
endif()

# A second uninstall has nothing to remove and says so.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT "${out}${err}" MATCHES "nothing to uninstall")
  message(FATAL_ERROR "a second uninstall (status ${status}) did not say there is nothing to uninstall:\n${out}${err}")
endif()
message(STATUS "installed into ${prefix} and uninstalled again; ${count} files removed")
