# Test: installs the build in BUILD_DIR into a fresh prefix under WORK_DIR,
# checks what landed there, runs the installed `tessel` command, builds examples/consumer against it with
# find_package(Tessel) (and the example once more with pkg-config when it is
# there), and runs the consumer's program against the installed tessel-sim.
# Run by ctest as: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=...
#   -DGENERATOR=... -DCXX_COMPILER=... -DBUILD_TYPE=... -P install_check.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT ${var})
    message(FATAL_ERROR "install_check.cmake needs -D${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The library folder depends on the configured prefix (lib, or lib/<triplet>).
file(GLOB_RECURSE config_file ${prefix}/*/TesselConfig.cmake)
if(NOT config_file)
  message(FATAL_ERROR "no TesselConfig.cmake under ${prefix}")
endif()
get_filename_component(libdir ${config_file} DIRECTORY)   # <libdir>/cmake/Tessel
get_filename_component(libdir ${libdir}/../.. ABSOLUTE)

set(expected
  bin/ORV_CAN_Flasher bin/ORV_CAN_Flasher-second bin/tessel-sim
  include/tessel/tessel.h include/tessel/updateGroup.h include/tessel/dx45.h include/tessel/usbDevice.h include/tessel/output.h include/tessel/wire.h include/tessel/threadAnnotations.h include/tessel/result.h include/tessel/uploader.h include/tessel/firmwareImage.h
  lib/udev/rules.d/60-tessel.rules
  share/man/man1/ORV_CAN_Flasher.1.gz share/man/man1/ORV_CAN_Flasher-second.1.gz
  share/man/man1/tessel-sim.1.gz share/man/man1/tessel.1.gz
  share/doc/orv-can-flasher/copyright share/doc/orv-can-flasher/changelog.Debian.gz)
if(WITH_PYTHON)
  list(APPEND expected bin/tessel share/bash-completion/completions/tessel)
endif()
foreach(file ${expected})
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${prefix}/${file}")
  endif()
endforeach()
foreach(file libtessel.a libtessel.so libtessel.so.2.1 pkgconfig/tessel.pc
             libtessel-upload.a libtessel-upload.so libtessel-upload.so.2.1 pkgconfig/tessel-upload.pc
             cmake/Tessel/TesselConfigVersion.cmake cmake/Tessel/TesselTargets.cmake)
  if(NOT EXISTS ${libdir}/${file})
    message(FATAL_ERROR "not installed: ${libdir}/${file}")
  endif()
endforeach()
# Only the public headers, which must not need an internal one.
file(GLOB headers RELATIVE ${prefix}/include/tessel ${prefix}/include/tessel/*)
list(SORT headers)
if(NOT headers STREQUAL "dx45.h;firmwareImage.h;flashForms.h;output.h;result.h;tessel.h;threadAnnotations.h;updateGroup.h;uploader.h;usbDevice.h;wire.h")
  message(FATAL_ERROR "include/tessel holds ${headers}, not just the public headers")
endif()

# find_package(Tessel) from a project outside this one.
set(consumer ${WORK_DIR}/consumer)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${consumer} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${consumer})

# The shared variants really load the installed libtessel.so.2.1 and libtessel-upload.so.2.1.
find_program(READELF readelf)
if(READELF)
  execute_process(COMMAND ${READELF} -d ${consumer}/update_loop_example OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "NEEDED[^\n]*libtessel\\.so\\.2\\.1")
    message(FATAL_ERROR "update_loop_example does not need libtessel.so.2.1:\n${dynamic}")
  endif()
  execute_process(COMMAND ${READELF} -d ${consumer}/flash_file_example OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "NEEDED[^\n]*libtessel-upload\\.so\\.2\\.1")
    message(FATAL_ERROR "flash_file_example does not need libtessel-upload.so.2.1:\n${dynamic}")
  endif()
endif()

# pkg-config, for those who do not use CMake.
find_program(PKG_CONFIG NAMES pkgconf pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
  execute_process(
    COMMAND ${PKG_CONFIG} --define-variable=prefix=${prefix} --cflags --libs tessel
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find tessel.pc in ${libdir}/pkgconfig")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CXX_COMPILER} -std=c++17 ${SOURCE_DIR}/examples/update_loop_example.cpp ${flags}
      -Wl,-rpath,${libdir} -o ${consumer}/update_loop_example_pc)
  execute_process(
    COMMAND ${PKG_CONFIG} --define-variable=prefix=${prefix} --cflags --libs tessel-upload
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find tessel-upload.pc in ${libdir}/pkgconfig")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CXX_COMPILER} -std=c++17 ${SOURCE_DIR}/examples/flash_file_example.cpp ${flags}
      -Wl,-rpath,${libdir} -o ${consumer}/flash_file_example_pc)
else()
  message(STATUS "pkg-config not found: tessel.pc not checked")
endif()

# The installed `tessel` command finds its own package in this prefix, which
# is none the interpreter searches, with no PYTHONPATH to help it; and the
# package is not found without the command's help.
if(WITH_PYTHON)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${prefix}/bin/tessel --help
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "usage: tessel")
    message(FATAL_ERROR "${prefix}/bin/tessel --help (status ${status}):\n${out}${err}")
  endif()
  # The installed completion offers the subcommands.
  execute_process(
    COMMAND bash -c "source \"$1\"; COMP_WORDS=(tessel sc); COMP_CWORD=1; _tessel; echo \"\${COMPREPLY[*]}\""
            bash ${prefix}/share/bash-completion/completions/tessel
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "scan\n")
    message(FATAL_ERROR "the installed bash completion offers '${out}' for `tessel sc` (status ${status}):\n${err}")
  endif()
  file(GLOB_RECURSE package_init ${prefix}/__init__.py)
  list(FILTER package_init INCLUDE REGEX "/dist-packages/tessel/__init__\\.py$")
  if(NOT package_init)
    message(FATAL_ERROR "the tessel Python package is not under ${prefix}")
  endif()
  # The page `tessel view` serves and its charting library, with its licence.
  get_filename_component(package_dir ${package_init} DIRECTORY)
  foreach(file index.html view.js view.css vendor/uplot/uPlot.iife.min.js vendor/uplot/uPlot.min.css
               vendor/uplot/LICENSE vendor/uplot/VERSION)
    if(NOT EXISTS ${package_dir}/web/${file})
      message(FATAL_ERROR "not installed: ${package_dir}/web/${file}")
    endif()
  endforeach()
endif()

# The consumer's program, linked with the installed shared library, runs the
# update loop against the installed tessel-sim.
run(${prefix}/bin/tessel-sim run --drive 10 --drive 11 -- ${consumer}/update_loop_example)
# And the upload library's: a stand-in image file into a virtual drive.
if(EXISTS ${BUILD_DIR}/firmware/files/dx45_first.hex)
  run(${prefix}/bin/tessel-sim run --drive 10 -- ${consumer}/flash_file_example
      ${BUILD_DIR}/firmware/files/dx45_first.hex 10)
endif()
message(STATUS "installed into ${prefix} and built examples/consumer against it")
