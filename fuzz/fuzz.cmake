# The fuzz targets (libFuzzer): built alone, with clang, in a build folder of their own
# (scripts/test uses build/fuzz). Each target compiles only the sources it needs.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VORLANTHE_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19")
endif()

set(VORLANTHE_FUZZ_SECONDS 25 CACHE STRING "How long each fuzz test of ctest runs, in seconds")

find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

set(fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1)

# The shared code, instrumented for coverage but without libFuzzer's main.
function(vorlanthe_fuzz_library name)
  set(srcs "")
  foreach(src IN LISTS ARGN)
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/src/${src})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PUBLIC ${fuzz_flags} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PUBLIC -fsanitize=address,undefined)
endfunction()

vorlanthe_fuzz_library(fuzz_util util/json.cpp util/json_read.cpp util/text.cpp util/url.cpp util/paths.cpp util/canonical_roots.cpp util/hash.cpp)
target_link_libraries(fuzz_util PUBLIC nlohmann_json::nlohmann_json PkgConfig::ICU OpenSSL::Crypto Boost::url Boost::headers)

vorlanthe_fuzz_library(fuzz_files files/file_policy.cpp files/beneath.cpp platform/dirs.cpp)
target_link_libraries(fuzz_files PUBLIC fuzz_util)

enable_testing()

# fuzz_<name> from fuzz/<name>.cpp; the ctest entry fuzz.<name> runs it for VORLANTHE_FUZZ_SECONDS
# over its seed corpus fuzz/corpus/<name> (read only; what it finds goes to the build folder).
function(vorlanthe_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(srcs ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  foreach(src IN LISTS F_SOURCES)
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/src/${src})
  endforeach()
  add_executable(fuzz_${name} ${srcs})
  target_compile_options(fuzz_${name} PRIVATE ${fuzz_flags} -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  set(dict ${PROJECT_SOURCE_DIR}/fuzz/dict/${name}.dict)
  set(dict_arg "")
  if(EXISTS ${dict})
    set(dict_arg -dict=${dict})
  endif()
  add_test(NAME fuzz.${name}
           COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-target $<TARGET_FILE:fuzz_${name}> ${name} ${CMAKE_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} -max_total_time=${VORLANTHE_FUZZ_SECONDS} ${dict_arg})
  # libFuzzer stops itself after the time above; the limit only catches a hang of the harness.
  math(EXPR limit "${VORLANTHE_FUZZ_SECONDS} * 4 + 120")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()

vorlanthe_fuzz_target(json LIBS fuzz_util)
vorlanthe_fuzz_target(wire SOURCES bridge/envelope.cpp bridge/wire_fields.cpp operations/fingerprint.cpp operations/model.cpp
                      LIBS fuzz_util)
vorlanthe_fuzz_target(patch SOURCES files/patch.cpp LIBS fuzz_util)
vorlanthe_fuzz_target(paths LIBS fuzz_files)
vorlanthe_fuzz_target(worker_url SOURCES net/worker_url.cpp net/endpoint.cpp bridge/socket_address.cpp LIBS fuzz_util)
vorlanthe_fuzz_target(command SOURCES execution/command_policy.cpp execution/executable.cpp execution/gh_allowlist.cpp
                      LIBS fuzz_files)
vorlanthe_fuzz_target(git_config SOURCES execution/git_config_rules.cpp execution/gh_allowlist.cpp LIBS fuzz_util)
