# Helpers shared by every component's CMakeLists.txt.

# tsr_add_subdirectories(<dir>...)
# Adds the named sub-directories of the current source directory. A missing
# one is a fatal error: a partial checkout must not configure as a smaller
# product.
function(tsr_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    else()
      message(FATAL_ERROR "Missing component: ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# tsr_deliverable(<target> [SUBDIR <dir>])
# Places a shipped library or program in the run tree (build/run/<dir>), gives
# it $ORIGIN-relative run paths so that the tree works wherever it is copied,
# and installs it to the same place under the prefix.
function(tsr_deliverable target)
  cmake_parse_arguments(D "" "SUBDIR" "" ${ARGN})
  set(out ${TSR_RUN_DIR})
  set(dest .)
  set(rpath "$ORIGIN")
  if(D_SUBDIR)
    set(out ${TSR_RUN_DIR}/${D_SUBDIR})
    set(dest ${D_SUBDIR})
    # Libraries in a sub-directory also find the ones at the top of the tree.
    set(rpath "$ORIGIN:$ORIGIN/..")
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${out}
    RUNTIME_OUTPUT_DIRECTORY ${out}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${rpath}"
    SKIP_BUILD_RPATH OFF)
  install(TARGETS ${target} LIBRARY DESTINATION ${dest} RUNTIME DESTINATION ${dest})
endfunction()

# tsr_run_file(<source> [SUBDIR <dir>]): a data file of the run tree.
function(tsr_run_file src)
  cmake_parse_arguments(D "" "SUBDIR" "" ${ARGN})
  get_filename_component(name ${src} NAME)
  set(dest .)
  if(D_SUBDIR)
    set(dest ${D_SUBDIR})
  endif()
  configure_file(${src} ${TSR_RUN_DIR}/${dest}/${name} COPYONLY)
  install(FILES ${src} DESTINATION ${dest})
endfunction()

# tsr_add_gtest(<name> <sources...> [LIBS <libs...>] [LABELS <labels...>]
#               [ENV <VAR=value...>] [TIMEOUT <s>])
# One test program per module; every TEST becomes its own ctest entry.
function(tsr_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE
    TSR_RUN_DIR="${TSR_RUN_DIR}" TSR_TOOL_BIN_DIR="${TSR_TOOL_BIN_DIR}"
    TSR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TSR_TEST_BIN_DIR="${TSR_TEST_BIN_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TSR_TEST_BIN_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens list-valued properties, so several labels
  # become one ("asan-tsan"); ctest -L takes a regular expression, so
  # "ctest -L tsan" still selects it.
  if(T_LABELS)
    list(JOIN T_LABELS "-" labels)
    list(APPEND props LABELS "${labels}")
    # The sanitizer passes of scripts/test build only these programs (and
    # what they depend on): targets tests_asan and tests_tsan.
    foreach(l asan tsan)
      if(l IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY TSR_TESTS_${l} ${name})
      endif()
    endforeach()
  endif()
  if(T_ENV)
    string(REPLACE ";" "\\;" env "${T_ENV}")
    list(APPEND props ENVIRONMENT "${env}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${TSR_TEST_BIN_DIR}
    PROPERTIES ${props})
endfunction()

# tsr_add_fuzzer(<name> <sources...> [LIBS <libs...>]): built only with TSR_FUZZ.
# scripts/fuzz runs every program in build-fuzz/fuzz/ with its corpus in
# <component>/fuzz/corpus_<name>/ when that exists.
function(tsr_add_fuzzer name)
  if(NOT TSR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY TSR_FUZZERS ${name})
endfunction()

# tsr_add_bench(<name> <sources...> [LIBS <libs...>]): Google Benchmark programs in build/bench.
function(tsr_add_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE TSR_RUN_DIR="${TSR_RUN_DIR}" TSR_TOOL_BIN_DIR="${TSR_TOOL_BIN_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
