# Build options. scripts/build passes them from its environment (QM_WERROR=ON,
# QM_SANITIZE=..., QM_BENCHMARKS=OFF); they apply to every folder of the build,
# the extensions' included.
option(QM_WERROR "Warnings are errors (CI builds with it)" OFF)
set(QM_SANITIZE "" CACHE STRING
  "Sanitizers to build with: address,undefined or thread (in a build folder of its own)")
option(QM_ASSERTS "assert() and the libraries' own checks stay on in optimised builds" ON)
option(QM_BENCHMARKS "Build the benchmarks of bench/ (never run by ctest)" ON)
set(QM_TEST_OPT -O0 CACHE STRING
  "Optimisation of the test programs' own code (qm_test_code); the modules keep the build type's")
# Tests with one of these labels are not built in a sanitizer build.
set(QM_SANITIZE_SKIP_LABELS "browser;no-sanitize" CACHE STRING
  "Labels of the tests a sanitizer build leaves out")

add_compile_options(-Wall -Wextra -pthread)
add_link_options(-pthread)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
if(QM_WERROR)
  add_compile_options(-Werror)
endif()

# Release and RelWithDebInfo define NDEBUG: the tests run this build, and
# Boost's, Beast's and nlohmann's own checks are worth having there.
if(QM_ASSERTS)
  foreach(lang C CXX)
    foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
      string(REGEX REPLACE "(^| )-DNDEBUG( |$)" " " CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

if(QM_SANITIZE)
  if(NOT QM_SANITIZE MATCHES "^(address|undefined|thread)(,(address|undefined|thread))*$")
    message(FATAL_ERROR "QM_SANITIZE: address, undefined or thread, comma-separated (got '${QM_SANITIZE}')")
  endif()
  # -O1 after the build type's -O3: much quicker to build, still quick to run,
  # and line tables are enough for the reports' stack traces.
  add_compile_options(-fsanitize=${QM_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -O1
                      -gline-tables-only)
  add_link_options(-fsanitize=${QM_SANITIZE})
  if(QM_SANITIZE MATCHES "undefined")
    # Clang 14 cannot place the function-type check's prologue data in front
    # of a coroutine's split parts ("Cannot represent a difference across
    # sections", LLVM issue 49689): that one check stays off.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# ccache as the launcher; files built with a precompiled header are cached only
# when ccache is told to be sloppy about its defines and times (the header
# itself is built with -fno-pch-timestamp, see qm_shared_pch).
find_program(CCACHE ccache)
if(CCACHE)
  set(QM_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER ${QM_LAUNCHER})
endif()

# lld links the static test programs in a fraction of GNU ld's time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(QM_LLD NAMES ld.lld-14 ld.lld)
  if(QM_LLD)
    add_link_options(--ld-path=${QM_LLD})
  endif()
endif()
