# vlm_module(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>]
#            [EXCLUDE <file names...>] [TEST_LABELS <labels...>])
#
# Builds one library from every *.cc file of the calling folder (files named in
# EXCLUDE and files ending in _main.cc are left out) and, when the folder has a
# tests/ folder, one GoogleTest binary per tests/<name>_test.cc, named
# <target>_<name>_test, linked with the library, TEST_DEPS, the shared test kit
# and the other tests/*.cc files that are not tests themselves (fixtures), and
# registered with CTest under the labels given (default: unit). A test file
# whose name ends in _root_test.cc also gets the label root, _e2e_test.cc e2e.
function(vlm_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;EXCLUDE;TEST_LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER _srcs EXCLUDE REGEX "_main\\.cc$")
  foreach(_ex IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()
  if(_srcs)
    add_library(${M_NAME} STATIC ${_srcs})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${M_NAME} PRIVATE -Wall -Wextra)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
    # The core libraries call into each other; let the linker see the cycle
    # often enough to resolve it whatever the order of the DEPS lines.
    set_target_properties(${M_NAME} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  if(VLM_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    vlm_tests_in(${CMAKE_CURRENT_SOURCE_DIR}/tests ${M_NAME}
                 DEPS ${M_NAME} ${M_TEST_DEPS} LABELS ${M_TEST_LABELS})
  endif()
endfunction()

# vlm_tests_in(<dir> <prefix> [DEPS ...] [LABELS ...]): one test binary per
# <dir>/<name>_test.cc; the folder's other .cc files are compiled into each.
function(vlm_tests_in dir prefix)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cc)
  set(_tests ${_all})
  list(FILTER _tests INCLUDE REGEX "_test\\.cc$")
  set(_support ${_all})
  list(FILTER _support EXCLUDE REGEX "_test\\.cc$")
  foreach(_t IN LISTS _tests)
    get_filename_component(_n ${_t} NAME_WE)
    set(_labels ${T_LABELS})
    if(NOT _labels)
      set(_labels unit)
    endif()
    if(_n MATCHES "_root_test$")
      list(APPEND _labels root)
    elseif(_n MATCHES "_e2e_test$")
      list(APPEND _labels e2e)
    endif()
    vlm_test(NAME ${prefix}_${_n} SOURCES ${_t} ${_support} DEPS ${T_DEPS} LABELS ${_labels})
  endforeach()
endfunction()

# vlm_build_dir_defaults(<target>): compiles in the tree's own directories as
# VLM_SOURCE_DIR_DEFAULT and VLM_BINARY_DIR_DEFAULT, which code reading
# $VLM_SOURCE_DIR or $VLM_BINARY_DIR falls back on when the variable is unset
# (a test binary run by hand, outside CTest).
function(vlm_build_dir_defaults target)
  target_compile_definitions(${target} PRIVATE VLM_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}"
                             VLM_BINARY_DIR_DEFAULT="${PROJECT_BINARY_DIR}")
endfunction()

# vlm_test(NAME <target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
function(vlm_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE -Wall -Wextra)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} vlm_testkit GTest::gmock GTest::gtest_main)
  # A test program is linked at a fixed address: a position-independent one
  # carries a dynamic relocation for every pointer in its data (a third of a
  # sanitizer build's test program), and nothing installs or runs it elsewhere.
  target_link_options(${T_NAME} PRIVATE -no-pie)
  vlm_build_dir_defaults(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 900
    ENVIRONMENT "VLM_SOURCE_DIR=${PROJECT_SOURCE_DIR};VLM_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
