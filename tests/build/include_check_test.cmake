# cmake -DCHECK=.../check_includes.cmake -DWORK=<scratch folder> -P include_check_test.cmake
#
# The include check (cmake/check_includes.cmake) on a small tree of three
# modules, once per case: rt at the bottom, capture and hub above it, hub
# also above capture; "src/hub/tools" is a second folder of module hub.
# Each case adds a few lines to the tree's files and names what the check
# must say, or nothing when it must pass.
cmake_minimum_required(VERSION 3.25)

# name | file=line per include ("|"-separated) | what the report must hold ("" = passes)
set(cases
  "quoted include of a module not depended on|src/capture/grab.cpp=#include \"hub/hub.h\"|src/capture/grab.cpp includes \"hub/hub.h\" of module hub, which module capture does not depend on"
  "angle include of a module not depended on|src/capture/grab.cpp=#include <hub/hub.h>|src/capture/grab.cpp includes <hub/hub.h> of module hub, which module capture does not depend on"
  "angle include with blanks after the hash|src/capture/grab.cpp=  #  include  <hub/hub.h>|includes <hub/hub.h> of module hub"
  "angle include of a module depended on|src/hub/hub.cpp=#include <capture/capture.h>|"
  "angle include of a system header|src/capture/grab.cpp=#include <string>|"
  "angle include is not looked for beside the file|src/capture/grab.cpp=#include <hub.h>|"
  "quoted include beside the file|src/hub/hub.cpp=#include \"hub.h\"|"
  "private header of another module|src/hub/hub.cpp=#include \"capture/inner.h\"|src/hub/hub.cpp includes \"capture/inner.h\", which is private to module capture"
  "private header in angle brackets|src/hub/hub.cpp=#include <capture/inner.h>|includes <capture/inner.h>, which is private to module capture"
  "two folders of one module including each other|src/hub/hub.h=#include \"hub/tools/tool.h\"|src/hub/tools/tool.h=#include <hub/hub.h>|the folders include each other in a circle: src/hub -> src/hub/tools -> src/hub (src/hub/hub.h includes \"hub/tools/tool.h\", src/hub/tools/tool.h includes <hub/hub.h>)"
  "folders including one way|src/hub/hub.h=#include \"hub/tools/tool.h\"|src/hub/tools/tool.h=#include \"capture/capture.h\"|"
)

function(write_tree root)
  file(REMOVE_RECURSE ${root})
  foreach(f src/rt/rt.h src/capture/capture.h src/capture/inner.h src/capture/grab.cpp src/hub/hub.h src/hub/hub.cpp
            src/hub/tools/tool.h)
    file(WRITE ${root}/${f} "#pragma once\n")
  endforeach()
  set(inc "${root}/src;${root}")
  file(WRITE ${root}/manifest.cmake
    "set(QM_MODULES \"rt;capture;hub\")\n"
    "set(QM_DIR_rt \"src/rt\")\nset(QM_DEPENDS_rt \"\")\nset(QM_CLOSURE_rt \"\")\n"
    "set(QM_INCLUDES_rt \"${inc}\")\nset(QM_PRIVATE_rt \"\")\n"
    "set(QM_DIR_capture \"src/capture\")\nset(QM_DEPENDS_capture \"rt\")\nset(QM_CLOSURE_capture \"rt\")\n"
    "set(QM_INCLUDES_capture \"${inc}\")\nset(QM_PRIVATE_capture \"src/capture/inner.h\")\n"
    "set(QM_DIR_hub \"src/hub;src/hub/tools\")\nset(QM_DEPENDS_hub \"rt;capture\")\nset(QM_CLOSURE_hub \"rt;capture\")\n"
    "set(QM_INCLUDES_hub \"${inc}\")\nset(QM_PRIVATE_hub \"\")\n")
endfunction()

set(failed)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(POP_FRONT parts name)
  list(POP_BACK parts expected)
  set(root ${WORK}/tree)
  write_tree(${root})
  foreach(p ${parts})
    string(FIND "${p}" "=" eq)
    string(SUBSTRING "${p}" 0 ${eq} file)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${p}" ${from} -1 line)
    file(APPEND ${root}/${file} "${line}\n")
  endforeach()
  file(REMOVE ${root}/checked)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -DMANIFEST=${root}/manifest.cmake
                          -DSTAMP=${root}/checked -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # CMake wraps a long message: the report is compared as one line.
  string(REGEX REPLACE "[ \t]*\n[ \t]*" " " flat "${out}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${root}/checked)
      list(APPEND failed "${name}: refused, but must pass:\n${out}")
    endif()
  else()
    string(FIND "${flat}" "${expected}" at)
    if(rc EQUAL 0 OR EXISTS ${root}/checked)
      list(APPEND failed "${name}: passed, but must be refused with: ${expected}")
    elseif(at EQUAL -1)
      list(APPEND failed "${name}: refused without \"${expected}\":\n${out}")
    endif()
  endif()
endforeach()

if(failed)
  list(JOIN failed "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "the include check holds on every case")
