# How an area, a program and a test are declared. An area's CMakeLists.txt is one
# mirevo_add_area call (plus, rarely, a setting only it needs); the sources it names are also
# what scripts/windows-check cross-compiles, through the list written by mirevo_write_source_list.

# mirevo_add_area(<name>
#   SOURCES <portable sources>      compiled everywhere, Windows included
#   POSIX <sources>                 compiled everywhere but Windows
#   WIN <sources>                   compiled only on Windows
#   TESTING <sources>               test support (fakes): library mirevo_<name>_testing, which the
#                                   tests link and the shipped program never does
#   DEPS <areas or targets>         public dependencies: area names (base, index) or imported
#                                   targets (fmt::fmt)
#   PRIVATE_DEPS <areas or targets> dependencies of the sources only)
# Builds the static library mirevo_<name>, with src/ as its public include directory.
function(mirevo_add_area name)
  cmake_parse_arguments(A "" "" "SOURCES;POSIX;WIN;TESTING;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "mirevo_add_area(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  set(target mirevo_${name})
  if(WIN32)
    add_library(${target} STATIC ${A_SOURCES} ${A_WIN})
  else()
    add_library(${target} STATIC ${A_SOURCES} ${A_POSIX})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  _mirevo_targets(deps ${A_DEPS})
  _mirevo_targets(private_deps ${A_PRIVATE_DEPS})
  target_link_libraries(${target} PUBLIC ${deps} PRIVATE ${private_deps})
  _mirevo_note_sources(portable ${A_SOURCES} ${A_TESTING})
  _mirevo_note_sources(win ${A_WIN})
  set_property(GLOBAL APPEND PROPERTY MIREVO_AREA_TARGETS ${target})

  if(A_TESTING)
    add_library(${target}_testing STATIC EXCLUDE_FROM_ALL ${A_TESTING})
    target_link_libraries(${target}_testing PUBLIC ${target})
    set_property(GLOBAL APPEND PROPERTY MIREVO_TESTING_LIBRARIES ${target}_testing)
  endif()
endfunction()

# mirevo_add_program(<name> SOURCES <portable sources> DEPS <areas or targets>): an executable.
function(mirevo_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  _mirevo_targets(deps ${P_DEPS})
  target_link_libraries(${name} PRIVATE ${deps})
  _mirevo_note_sources(portable ${P_SOURCES})
endfunction()

# mirevo_add_test(<name> SOURCES ... LIBS ...): one gtest executable, registered with ctest.
# Every test links the test support (tests/testing and the areas' TESTING libraries).
function(mirevo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} mirevo_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Writes <build>/mirevo_sources.txt: "portable <path>" or "win <path>" per line, paths relative
# to the project, for every source of src/ declared above, and "define <NAME=VALUE>" for each
# compile definition an area sets (after the area's own call, as the front end's build settings).
function(mirevo_write_source_list)
  get_property(lines GLOBAL PROPERTY MIREVO_SOURCE_LIST)
  get_property(areas GLOBAL PROPERTY MIREVO_AREA_TARGETS)
  foreach(target IN LISTS areas)
    get_target_property(defs ${target} COMPILE_DEFINITIONS)
    if(defs)
      list(TRANSFORM defs PREPEND "define ")
      list(APPEND lines ${defs})
    endif()
  endforeach()
  list(SORT lines)
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/mirevo_sources.txt CONTENT "${text}\n" @ONLY)
endfunction()

# Area names become their mirevo_<name> library; anything else (fmt::fmt) is kept as it is.
function(_mirevo_targets out)
  set(result)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::" OR TARGET ${dep})
      list(APPEND result ${dep})
    else()
      list(APPEND result mirevo_${dep})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_mirevo_note_sources kind)
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    if(rel MATCHES "^src/")
      set_property(GLOBAL APPEND PROPERTY MIREVO_SOURCE_LIST "${kind} ${rel}")
    endif()
  endforeach()
endfunction()
