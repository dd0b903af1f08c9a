# qm_module(NAME DIR LIBS ...): a static library of the .cpp files directly in DIR
# (not in its subfolders, which are modules of their own). An empty folder gives
# an empty interface library, so modules can be added one by one.
function(qm_module name dir)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(qm_${name} STATIC ${srcs})
    target_include_directories(qm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(qm_${name} PUBLIC ${M_LIBS})
    qm_use_pch(qm_${name} qm_pch_src)
  else()
    add_library(qm_${name} INTERFACE)
    target_include_directories(qm_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(qm_${name} INTERFACE ${M_LIBS})
  endif()
  if(COMMAND qm_module_extra_${name})
    cmake_language(CALL qm_module_extra_${name})
  endif()
endfunction()

# The platform layer: platform/*.cpp is shared by every build, platform/linux
# holds the real build's own shared parts (the backend choice and the dispatch
# to it, sound, dialogs), platform/x11 the X11 backend, platform/gnome the
# GNOME-Wayland one, platform/fake the scripted one for unit tests. PLATFORM
# linux is the real desktop, PLATFORM x11 its older name.
function(qm_platform)
  file(GLOB common CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*.cpp)
  file(GLOB linux CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/linux/*.cpp)
  file(GLOB x11 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/x11/*.cpp)
  file(GLOB gnome CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/gnome/*.cpp)
  file(GLOB fake CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/fake/*.cpp)
  add_library(qm_platform_linux STATIC ${common} ${linux} ${x11} ${gnome})
  target_include_directories(qm_platform_linux PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_platform_linux PUBLIC qm::x11 qm::gnome qm::gtk qm::pulse qm::png qm::json qm::boost qm::spdlog)
  qm_use_pch(qm_platform_linux qm_pch_src)
  add_library(qm_platform_x11 ALIAS qm_platform_linux)
  add_library(qm_platform_fake STATIC ${common} ${fake})
  target_include_directories(qm_platform_fake PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_platform_fake PUBLIC qm::png qm::json qm::boost qm::spdlog)
  qm_use_pch(qm_platform_fake qm_pch_src)
endfunction()

# qm_test_module(NAME SOURCES ...): test code compiled once and linked like a
# module (qm_NAME, named in a test's MODULES), for beds that call the modules.
function(qm_test_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(qm_${name} STATIC ${M_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_${name} PUBLIC qm::boost qm::json qm::spdlog ${M_LIBS})
  qm_use_pch(qm_${name} qm_pch_src)
endfunction()

# Link a list of modules as one group, so their order does not matter.
function(qm_link_modules target platform)
  set(libs)
  set(static_libs)
  foreach(m ${ARGN} platform_${platform})
    list(APPEND libs qm_${m})
    get_target_property(type qm_${m} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND static_libs qm_${m})
    endif()
  endforeach()
  if(static_libs)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${static_libs}>")
  endif()
  foreach(l ${libs})
    target_link_libraries(${target} PRIVATE ${l})
  endforeach()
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
  qm_use_pch(${name} qm_pch_test)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The shared beds (tests/support) go with every test of the modules they
  # drive: the hub bed with the hub, the server's with the server. Not with
  # every test, since a sanitizer build's objects can pull a bed in that the
  # test never calls, and its modules with it.
  set(beds)
  foreach(pair testhub:hub testserver:server)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 bed)
    list(GET pair 1 needs)
    if(TARGET qm_${bed} AND needs IN_LIST T_MODULES AND NOT bed IN_LIST T_MODULES)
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
# programs. A user must match its header's optimisation, thread and sanitizer
# flags, which is why those are set for the whole build (cmake/options.cmake);
# other definitions and include folders may differ.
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
  cmake_parse_arguments(P "" "" "HEADERS;LIBS" ${ARGN})
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(${name} PRIVATE ${P_LIBS})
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
    LIBS qm::boost qm::json qm::spdlog GTest::gtest GTest::gmock)
endfunction()

# `target` (C++ only) compiled with the shared header `pch`.
function(qm_use_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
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
