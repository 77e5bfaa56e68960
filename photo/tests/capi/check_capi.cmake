# Run by CTest: builds the C API's test program through pkg-config alone
# (the build tree's velkor-photo.pc, no other), checks that the header is
# C89 and that the library exports exactly the header's functions under
# VELKOR_PHOTO_0, and runs the program: once as it is, once with libavcodec
# hidden. The library must print nothing: the program's stderr stays empty.
#   -DPC_DIR= -DSOURCE_DIR= -DWORK_DIR= -DCC= -DCXX= -DEXTRA_FLAGS= -DFIXTURES_TOOL= -DVELKOR= -DLIBRARY=
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/fixtures ${WORK_DIR}/out)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Command failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
  set(LAST_ERROR "${err}" PARENT_SCOPE)
endfunction()

find_program(PKG_CONFIG pkg-config REQUIRED)
# Only this .pc: the header and library need no other package's.
set(ENV{PKG_CONFIG_LIBDIR} ${PC_DIR})
set(ENV{PKG_CONFIG_PATH} "")
run(${PKG_CONFIG} --cflags --libs velkor-photo)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --variable=libdir velkor-photo)
string(STRIP "${LAST_OUTPUT}" libdir)
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

# The header: C89 and C++, pedantic, warnings as errors.
run(${CC} -std=c89 -pedantic -Wall -Wextra -Werror ${extra} ${SOURCE_DIR}/c89_header.c ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/c89_header)
run(${WORK_DIR}/c89_header)
run(${CXX} -std=c++11 -pedantic -Wall -Wextra -Werror -x c++ -c ${SOURCE_DIR}/c89_header.c -o ${WORK_DIR}/cxx.o
    ${flags})

# Exactly the header's functions, each of VELKOR_PHOTO_0.
file(READ ${SOURCE_DIR}/../../include/velkor/photo.h header)
string(REGEX MATCHALL "velkor_[a-z0-9_]+\\(" declared "${header}")
list(TRANSFORM declared REPLACE "\\($" "")
list(REMOVE_DUPLICATES declared)
list(SORT declared)
run(nm -D --defined-only ${LIBRARY})
string(REGEX MATCHALL "[^\n ]*velkor_[^\n ]*" exported "${LAST_OUTPUT}")
set(names "")
foreach(symbol ${exported})
  if(NOT symbol MATCHES "@@VELKOR_PHOTO_0$")
    message(FATAL_ERROR "${symbol} is not of the version VELKOR_PHOTO_0")
  endif()
  string(REGEX REPLACE "@.*" "" name "${symbol}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL declared)
  message(FATAL_ERROR "exported C functions differ from the header's:\nexported ${names}\ndeclared ${declared}")
endif()

# The program, its fixtures, and its runs.
run(${CC} -std=c99 -Wall -Wextra -Werror ${extra} ${SOURCE_DIR}/capi_test.c ${flags} -pthread
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/capi_test)
run(${CC} -shared -fPIC -Wall -Werror ${SOURCE_DIR}/no_libavcodec.c -o ${WORK_DIR}/libno_libavcodec.so -ldl)
run(${FIXTURES_TOOL} ${WORK_DIR}/fixtures)
run(${WORK_DIR}/capi_test ${WORK_DIR}/fixtures ${VELKOR} ${WORK_DIR}/out)
if(NOT LAST_OUTPUT STREQUAL "capi: ok\n" OR NOT LAST_ERROR STREQUAL "")
  message(FATAL_ERROR "capi_test printed:\n${LAST_OUTPUT}\nand on stderr:\n${LAST_ERROR}")
endif()
# The preloaded library comes before the sanitizer's runtime.
run(${CMAKE_COMMAND} -E env LD_PRELOAD=${WORK_DIR}/libno_libavcodec.so
    "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:verify_asan_link_order=0"
    ${WORK_DIR}/capi_test --no-decoder ${WORK_DIR}/fixtures)
if(NOT LAST_OUTPUT STREQUAL "capi: ok\n" OR NOT LAST_ERROR STREQUAL "")
  message(FATAL_ERROR "capi_test --no-decoder printed:\n${LAST_OUTPUT}\nand on stderr:\n${LAST_ERROR}")
endif()
