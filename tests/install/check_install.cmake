# Script run by CTest: install, then configure, build and run the consumer.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Command failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The libraries carry versioned sonames.
file(GLOB libs ${prefix}/lib*/libvelkor_codecs.so.*)
if(NOT libs)
  message(FATAL_ERROR "no versioned libvelkor_codecs.so.* installed")
endif()

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
if(NOT LAST_OUTPUT MATCHES "units=2")
  message(FATAL_ERROR "consumer printed: ${LAST_OUTPUT}")
endif()
# The HEIF demuxer library, Velkor::host_heif, with its versioned soname and
# its headers under include/velkor/host/Heif.
file(GLOB heif_libs ${prefix}/lib*/libvelkor_host_heif.so.*)
if(NOT heif_libs OR NOT EXISTS ${prefix}/include/velkor/host/Heif/HeifDemuxer.h)
  message(FATAL_ERROR "libvelkor_host_heif.so.* or its headers not installed")
endif()
run(${WORK_DIR}/consumer/consumer_heif)
if(NOT LAST_OUTPUT MATCHES "heif=No 'ftyp' box: not a HEIF file limit=268435456")
  message(FATAL_ERROR "consumer_heif printed: ${LAST_OUTPUT}")
endif()

# pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pcdir ${prefix}/lib*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
# The .pc file is relocatable: without any variable defined on the command
# line it points into the prefix it was installed under.
run(${PKG_CONFIG} --variable=includedir velkor-codecs)
string(STRIP "${LAST_OUTPUT}" pc_includedir)
get_filename_component(pc_includedir "${pc_includedir}" REALPATH)
get_filename_component(real_prefix "${prefix}" REALPATH)
if(NOT pc_includedir STREQUAL "${real_prefix}/include/velkor")
  message(FATAL_ERROR "pkg-config includedir ${pc_includedir} is not inside ${real_prefix}")
endif()
run(${PKG_CONFIG} --cflags --libs velkor-codecs)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(GLOB libdir ${prefix}/lib*)
run(c++ -std=c++17 ${EXTRA_FLAGS} ${SOURCE_DIR}/consumer.cpp ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_pc)
run(${WORK_DIR}/consumer_pc)
if(NOT LAST_OUTPUT MATCHES "units=2")
  message(FATAL_ERROR "pkg-config consumer printed: ${LAST_OUTPUT}")
endif()

# The demuxer through pkg-config alone: its .pc brings the module's too.
run(${PKG_CONFIG} --cflags --libs velkor-host-heif)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(c++ -std=c++17 ${EXTRA_FLAGS} ${SOURCE_DIR}/consumer_heif.cpp ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/consumer_heif_pc)
run(${WORK_DIR}/consumer_heif_pc)
if(NOT LAST_OUTPUT MATCHES "heif=No 'ftyp' box: not a HEIF file limit=268435456")
  message(FATAL_ERROR "pkg-config consumer_heif printed: ${LAST_OUTPUT}")
endif()
run(${PKG_CONFIG} --libs velkor-host-decoders)
if(NOT LAST_OUTPUT MATCHES "-lvelkor_host_decoders" OR NOT LAST_OUTPUT MATCHES "-lvelkor_codecs")
  message(FATAL_ERROR "velkor-host-decoders.pc gives: ${LAST_OUTPUT}")
endif()

# The photo library: its versioned soname and headers, a C++ consumer
# through find_package, and a C program compiled as C through pkg-config.
file(GLOB photo_libs ${prefix}/lib*/libvelkor_photo.so.0)
if(NOT photo_libs OR NOT EXISTS ${prefix}/include/velkor/photo.h OR NOT EXISTS ${prefix}/include/velkor/photo/Photo.h)
  message(FATAL_ERROR "libvelkor_photo.so.0 or its headers not installed")
endif()
if(NOT MAKE_HEIF)
  return() # built without the tool and the test programs
endif()
# A photo-like grid made here, and real files of the corpus when there is one.
run(${MAKE_HEIF} ${WORK_DIR}/grid.heic --size 600x400 --tile 256x256 --irot 1)
set(photos ${WORK_DIR}/grid.heic)
if(CORPUS AND EXISTS ${CORPUS}/C034.heic)
  list(APPEND photos ${CORPUS}/C034.heic ${CORPUS}/C007.heic ${CORPUS}/C052.heic)
endif()
run(${WORK_DIR}/consumer/consumer_photo ${WORK_DIR}/grid.heic)
if(NOT LAST_OUTPUT MATCHES "images=1 picture=400x600")
  message(FATAL_ERROR "consumer_photo printed: ${LAST_OUTPUT}")
endif()
# The photo library's .pc needs no other package's (none of its
# dependencies' -dev packages): with only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
run(${PKG_CONFIG} --cflags --libs velkor-photo)
unset(ENV{PKG_CONFIG_LIBDIR})
run(${PKG_CONFIG} --cflags --libs velkor-photo libpng)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(cc -std=c99 -Wall -Wextra -Werror ${EXTRA_FLAGS} ${SOURCE_DIR}/consumer_photo.c ${flags}
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_photo_c)
foreach(photo ${photos})
  get_filename_component(name ${photo} NAME_WE)
  run(${prefix}/bin/velkor decode ${photo} ${WORK_DIR}/${name}.png)
  run(${WORK_DIR}/consumer_photo_c ${photo} ${WORK_DIR}/${name}.png)
  if(NOT LAST_OUTPUT MATCHES "photo=[0-9]+x[0-9]+ identical damaged=0")
    message(FATAL_ERROR "consumer_photo_c on ${photo} printed: ${LAST_OUTPUT}")
  endif()
  message(STATUS "${name}: ${LAST_OUTPUT}")
endforeach()
