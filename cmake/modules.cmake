# qm_module(NAME DIR [DEPENDS module...] [LIBS lib...]): a static library
# qm_NAME of the .cpp files directly in DIR (not in its subfolders, which are
# modules of their own). DEPENDS names the modules it calls (`platform` for the
# platform layer's functions); the modules link through these lists, each
# before what it depends on, so a call that runs back up has nothing to link
# against (and an include of a module outside the closure fails the build,
# cmake/check_includes.cmake). LIBS are the system libraries it needs,
# INCLUDES more include folders, PRIVATE the headers in DIR that only the
# module's own files may include (its tests aside). A folder without .cpp files gives an
# interface library.
function(qm_module name dir)
  cmake_parse_arguments(M "" "" "DEPENDS;LIBS;INCLUDES;PRIVATE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(deps)
  foreach(d ${M_DEPENDS})
    list(APPEND deps qm_${d})
  endforeach()
  if(srcs)
    add_library(qm_${name} STATIC ${srcs})
    set(scope PUBLIC)
    qm_use_pch(qm_${name} qm_pch_src)
    add_dependencies(qm_${name} qm_check_includes)
  else()
    add_library(qm_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(qm_${name} ${scope} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${M_INCLUDES})
  target_link_libraries(qm_${name} ${scope} ${deps} ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY QM_MODULES ${name})
  set_property(GLOBAL PROPERTY QM_MODULE_DIR_${name} ${dir})
  set_property(GLOBAL PROPERTY QM_MODULE_DEPENDS_${name} ${M_DEPENDS})
  set_property(GLOBAL PROPERTY QM_MODULE_INCLUDES_${name} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${M_INCLUDES})
  set(private)
  foreach(h ${M_PRIVATE})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${h})
      message(FATAL_ERROR "qm_module(${name}): no private header ${dir}/${h}")
    endif()
    list(APPEND private ${dir}/${h})
  endforeach()
  set_property(GLOBAL PROPERTY QM_MODULE_PRIVATE_${name} ${private})
  if(COMMAND qm_module_extra_${name})
    cmake_language(CALL qm_module_extra_${name})
  endif()
endfunction()

# The platform layer: `platform` is its headers (platform/*.h), the module
# the others declare; its functions come from the backend the program or test
# names (qm_link_modules' PLATFORM, the target property QM_PLATFORM), linked
# after every module that calls them. platform/*.cpp is shared by every
# build. The real build, one library, is layered one way: platform/linux
# holds the Linux parts both desktop backends use (the uinput tablet, sound,
# dialogs, the window module), platform/x11 and platform/gnome the two
# backends above it, and platform/dispatch, above both, the backend choice
# and the functions that call the chosen one. platform/fake is the scripted
# backend of the unit tests. PLATFORM linux is the real desktop, PLATFORM x11
# its older name. platform/README.md walks one call through the layers.
function(qm_platform)
  add_library(qm_platform INTERFACE)
  target_include_directories(qm_platform INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_platform INTERFACE qm_rt
    "$<$<BOOL:$<TARGET_PROPERTY:QM_PLATFORM>>:qm_platform_$<TARGET_PROPERTY:QM_PLATFORM>>")

  file(GLOB common CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*.cpp)
  file(GLOB linux CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/linux/*.cpp)
  file(GLOB x11 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/x11/*.cpp)
  file(GLOB gnome CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/gnome/*.cpp)
  file(GLOB dispatch CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/dispatch/*.cpp)
  file(GLOB fake CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/fake/*.cpp)
  add_library(qm_platform_linux STATIC ${common} ${linux} ${x11} ${gnome} ${dispatch})
  target_include_directories(qm_platform_linux PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_platform_linux PUBLIC qm_rt qm::x11 qm::gnome qm::pulse qm::png qm::json qm::boost
                        qm::spdlog ${CMAKE_DL_LIBS})
  qm_use_pch(qm_platform_linux qm_pch_src)
  add_dependencies(qm_platform_linux qm_check_includes)
  add_library(qm_platform_x11 ALIAS qm_platform_linux)
  add_library(qm_platform_fake STATIC ${common} ${fake})
  target_include_directories(qm_platform_fake PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_platform_fake PUBLIC qm_rt qm::png qm::json qm::boost qm::spdlog)
  qm_use_pch(qm_platform_fake qm_pch_src)
  add_dependencies(qm_platform_fake qm_check_includes)

  # The folders as the include check sees them, each a layer above the ones
  # it names: the backends above the Linux parts they share, the dispatch
  # above both backends, the fake above the headers alone.
  foreach(entry "platform:platform:rt" "platform_linux:platform/linux:platform"
                "platform_x11:platform/x11:platform_linux" "platform_gnome:platform/gnome:platform_linux"
                "platform_dispatch:platform/dispatch:platform_x11,platform_gnome"
                "platform_fake:platform/fake:platform")
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 m)
    list(GET entry 1 dir)
    list(GET entry 2 deps)
    string(REPLACE "," ";" dir ${dir})
    string(REPLACE "," ";" deps ${deps})
    set_property(GLOBAL APPEND PROPERTY QM_MODULES ${m})
    set_property(GLOBAL PROPERTY QM_MODULE_DIR_${m} ${dir})
    set_property(GLOBAL PROPERTY QM_MODULE_DEPENDS_${m} ${deps})
    set_property(GLOBAL PROPERTY QM_MODULE_INCLUDES_${m} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  endforeach()
endfunction()

# qm_shared_module(NAME FILE DIRS dir... [SOURCES file...] DEPENDS module...
# LIBS lib...): a module the programs load when they first need it
# (rt/module.h), FILE.so, from the .cpp files in DIRS and the SOURCES of other
# modules it builds in. It lies beside the programs (build/bin; lib/quillmar
# once installed), which find it through their run path
# (qm_uses_shared_modules). Only its entry table is exported; the include
# check treats DIRS as module NAME, with DEPENDS.
function(qm_shared_module name file)
  cmake_parse_arguments(M "" "" "DIRS;SOURCES;DEPENDS;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${M_DIRS})
    file(GLOB in_dir CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${in_dir})
  endforeach()
  foreach(f ${M_SOURCES})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  set(target quillmar_${name})
  add_library(${target} MODULE ${srcs})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${file}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${M_LIBS})
  if(NOT QM_SANITIZE)
    # Nothing left for the program to provide: the module brings all it calls.
    target_link_options(${target} PRIVATE LINKER:-z,defs)
  endif()
  add_dependencies(${target} qm_check_includes)
  install(TARGETS ${target} LIBRARY DESTINATION lib/quillmar)
  set_property(GLOBAL APPEND PROPERTY QM_MODULES ${name})
  set_property(GLOBAL PROPERTY QM_MODULE_DIR_${name} ${M_DIRS})
  set_property(GLOBAL PROPERTY QM_MODULE_DEPENDS_${name} ${M_DEPENDS})
  set_property(GLOBAL PROPERTY QM_MODULE_INCLUDES_${name} ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
endfunction()

# A program or test that may load the shared modules named (window, vaapi):
# they are built with it and are on its run path, relative to the program
# (where the build puts them, and lib/quillmar beside the installed bin). The
# build links with that run path itself: one CMake pads for a later install
# ends in an empty entry, which the loader reads as the current folder.
function(qm_uses_shared_modules target)
  foreach(m ${ARGN})
    add_dependencies(${target} quillmar_${m})
  endforeach()
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  file(RELATIVE_PATH to_module ${dir} ${CMAKE_BINARY_DIR}/bin)
  set(here "\$ORIGIN")
  if(to_module)
    set(here "\$ORIGIN/${to_module}")
  endif()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                        INSTALL_RPATH "${here};\$ORIGIN/../lib/quillmar")
endfunction()

# The build step that reads every module's `#include "..."` lines and fails
# when one names a header of a module outside the includer's closure (itself
# and what it depends on, directly or not) or another module's private header,
# or when the DEPENDS lists run in a circle. Called once, after every module is declared.
function(qm_check_includes_step)
  get_property(modules GLOBAL PROPERTY QM_MODULES)
  set(manifest "set(QM_MODULES \"${modules}\")\n")
  set(sources)
  foreach(m ${modules})
    get_property(dir GLOBAL PROPERTY QM_MODULE_DIR_${m})
    get_property(deps GLOBAL PROPERTY QM_MODULE_DEPENDS_${m})
    get_property(incs GLOBAL PROPERTY QM_MODULE_INCLUDES_${m})
    get_property(private GLOBAL PROPERTY QM_MODULE_PRIVATE_${m})
    qm_module_closure(closure ${deps})
    string(APPEND manifest "set(QM_DIR_${m} \"${dir}\")\nset(QM_DEPENDS_${m} \"${deps}\")\n"
                           "set(QM_CLOSURE_${m} \"${closure}\")\nset(QM_INCLUDES_${m} \"${incs}\")\n"
                           "set(QM_PRIVATE_${m} \"${private}\")\n")
    foreach(d ${dir})
      file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.h)
      list(APPEND sources ${files})
    endforeach()
  endforeach()
  set(manifest_file ${CMAKE_BINARY_DIR}/modules/manifest.cmake)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}")
  set(stamp ${CMAKE_BINARY_DIR}/modules/includes.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DMANIFEST=${manifest_file} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake ${manifest_file} ${sources}
    COMMENT "Checking that every module includes only the modules it depends on"
    VERBATIM)
  add_custom_target(qm_check_includes DEPENDS ${stamp})
endfunction()

# qm_test_module(NAME SOURCES ... [DEPENDS module...] [LIBS ...]): test code
# compiled once and linked like a module (qm_NAME, named in a test's
# MODULES), for beds that call the modules.
function(qm_test_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  add_library(qm_${name} STATIC ${M_SOURCES})
  set(deps)
  foreach(d ${M_DEPENDS})
    list(APPEND deps qm_${d})
  endforeach()
  target_include_directories(qm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_${name} PUBLIC ${deps} qm::boost qm::json qm::spdlog ${M_LIBS})
  qm_bed_code(qm_${name})
  set_property(GLOBAL PROPERTY QM_MODULE_DEPENDS_${name} ${M_DEPENDS})
endfunction()

# The modules `out` names: those given and everything they depend on.
function(qm_module_closure out)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo m)
    if(NOT m IN_LIST seen)
      list(APPEND seen ${m})
      get_property(deps GLOBAL PROPERTY QM_MODULE_DEPENDS_${m})
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The modules `out` names: those given and everything they depend on, each
# before every module it depends on (the ones nothing else in the list
# depends on first, in the order given).
function(qm_module_order out)
  qm_module_closure(left ${ARGN})
  list(REMOVE_ITEM left platform)
  set(order)
  while(left)
    set(tops)
    foreach(m ${left})
      set(needed FALSE)
      foreach(other ${left})
        get_property(deps GLOBAL PROPERTY QM_MODULE_DEPENDS_${other})
        if(m IN_LIST deps)
          set(needed TRUE)
          break()
        endif()
      endforeach()
      if(NOT needed)
        list(APPEND tops ${m})
      endif()
    endforeach()
    if(NOT tops)
      message(FATAL_ERROR "The modules ${left} depend on each other in a circle")
    endif()
    list(APPEND order ${tops})
    list(REMOVE_ITEM left ${tops})
  endwhile()
  set(${out} ${order} PARENT_SCOPE)
endfunction()

# Links modules into a program or test with this platform backend (linux,
# x11 the same, or fake). They go on the link line in their dependency order
# whatever order they are named in, the platform backend after every module,
# so lld's refusal of a reference from one of our archives back to one linked
# before it catches every call that runs back up.
function(qm_link_modules target platform)
  if(platform STREQUAL "x11")
    set(platform linux)
  endif()
  set_property(TARGET ${target} PROPERTY QM_PLATFORM ${platform})
  qm_module_order(ordered ${ARGN})
  foreach(m ${ordered})
    target_link_libraries(${target} PRIVATE qm_${m})
  endforeach()
  target_link_libraries(${target} PRIVATE qm_platform)
  if(QM_LLD)
    target_link_options(${target} PRIVATE LINKER:--warn-backrefs LINKER:--warn-backrefs-exclude=/usr/*
                        LINKER:--fatal-warnings)
  endif()
endfunction()

function(qm_program name main)
  cmake_parse_arguments(P "" "PLATFORM" "MODULES" ${ARGN})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/${main})
  qm_link_modules(${name} ${P_PLATFORM} ${P_MODULES})
  qm_use_pch(${name} qm_pch_src)
endfunction()

# qm_test(NAME DIR MODULES ... [PLATFORM fake|x11] [LABELS ...] [ENV ...]):
# one GoogleTest program from the .cpp files in tests/DIR.
function(qm_test name dir)
  cmake_parse_arguments(T "" "PLATFORM;TIMEOUT" "MODULES;LABELS;ENV;LIBS" ${ARGN})
  if(NOT T_PLATFORM)
    set(T_PLATFORM fake)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  qm_sanitize_keeps("${T_LABELS}")
  if(NOT srcs OR NOT qm_sanitize_keeps_result)
    return()
  endif()
  add_executable(${name} ${srcs})
  qm_test_code(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The shared beds (tests/support) go with every test of the modules they
  # drive: the hub bed with the hub, the server's with the server. Not with
  # every test, since a sanitizer build's objects can pull a bed in that the
  # test never calls, and its modules with it.
  set(beds)
  qm_module_closure(closure ${T_MODULES})
  foreach(pair testhub:hub testserver:server)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 bed)
    list(GET pair 1 needs)
    if(TARGET qm_${bed} AND needs IN_LIST closure AND NOT bed IN_LIST T_MODULES)
      list(APPEND beds ${bed})
    endif()
  endforeach()
  qm_link_modules(${name} ${T_PLATFORM} ${T_MODULES} ${beds})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# Precompiled headers, each built once and shared by many targets:
# qm_pch_src (the standard library, fmt, nlohmann/json, Asio and Beast) for
# the modules and programs, qm_pch_test (the same and GoogleTest) for the test
# code, built at its level (qm_test_code). A user must match its header's
# optimisation, thread and sanitizer flags, which is why those are set for the
# whole build (cmake/options.cmake) or for all test code; other definitions
# and include folders may differ.
set(QM_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/dispatch.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)

function(qm_shared_pch name)
  cmake_parse_arguments(P "" "" "HEADERS;LIBS;OPTIONS" ${ARGN})
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_compile_options(${name} PRIVATE ${P_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without a time stamp in it, a rebuilt header that did not change is a
    # ccache hit for its users.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

function(qm_shared_pchs)
  qm_shared_pch(qm_pch_src HEADERS ${QM_PCH_COMMON} LIBS qm::boost qm::json qm::spdlog)
  qm_shared_pch(qm_pch_test HEADERS ${QM_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>
    LIBS qm::boost qm::json qm::spdlog GTest::gtest GTest::gmock OPTIONS ${QM_TEST_OPT})
endfunction()

# `target` (C++ only) compiled with the shared header `pch`.
function(qm_use_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# `target`, made of test sources only, compiled at QM_TEST_OPT with the test
# header, its files as one (qm_unity). Test code is most of the build and its
# own speed is not what a test checks; the modules it links keep the build's
# level.
function(qm_test_code target)
  target_compile_options(${target} PRIVATE ${QM_TEST_OPT})
  qm_use_pch(${target} qm_pch_test)
  qm_unity(${target})
endfunction()

# `target`'s files compiled as one translation unit, which parses the headers
# and instantiates their templates once instead of in every file. What a file
# declares for itself is seen by the files after it: file-local helpers need
# names of their own (one that overloads another file's could be the one
# called). Files that include Xlib stay apart, as its macros would rename what
# the files after them include.
function(qm_unity target)
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    get_filename_component(src ${src} ABSOLUTE)
    file(STRINGS ${src} xlib REGEX "^[ \t]*#[ \t]*include[ \t]*<X11/" LIMIT_COUNT 1)
    if(xlib)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
endfunction()

# `target`, test code that benchmarks link too (the beds, the fixture programs
# bench/ runs): test code in a build without benchmarks (CI's, the sanitizer
# builds; the root adds bench/ on the same condition), else at the build's
# level, so that the figures do not move; its files as one in both.
function(qm_bed_code target)
  if(QM_BENCHMARKS AND NOT QM_SANITIZE)
    qm_use_pch(${target} qm_pch_src)
    qm_unity(${target})
  else()
    qm_test_code(${target})
  endif()
endfunction()

# False in a sanitizer build for a test with one of QM_SANITIZE_SKIP_LABELS,
# and in a thread-sanitizer build for one labelled no-tsan.
function(qm_sanitize_keeps labels)
  set(keep TRUE)
  if(QM_SANITIZE)
    foreach(l ${labels})
      if(l IN_LIST QM_SANITIZE_SKIP_LABELS)
        set(keep FALSE)
      endif()
      if(l STREQUAL "no-tsan" AND QM_SANITIZE MATCHES "thread")
        set(keep FALSE)
      endif()
    endforeach()
  endif()
  set(qm_sanitize_keeps_result ${keep} PARENT_SCOPE)
endfunction()

# Adds every folder under the calling one that has a CMakeLists.txt (each
# declares its own tests or programs). A macro, so they see the caller's scope.
# EXCEPT names folders added already.
macro(qm_add_subfolders)
  cmake_parse_arguments(qm_sub "" "" "EXCEPT" ${ARGN})
  file(GLOB qm_subfolders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(qm_subfolder ${qm_subfolders})
    get_filename_component(qm_subname ${qm_subfolder} NAME)
    if(IS_DIRECTORY ${qm_subfolder} AND EXISTS ${qm_subfolder}/CMakeLists.txt AND NOT qm_subname IN_LIST qm_sub_EXCEPT)
      add_subdirectory(${qm_subfolder})
    endif()
  endforeach()
endmacro()
