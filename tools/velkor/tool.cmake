# The velkor command-line tool. Its decode driver, picture output and
# transforms form a static library of their own so that the tests can call
# them directly; the HEIF reading is the host's HEIF demuxer library. The
# executable is written to <build>/tools/velkor/velkor.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SWS REQUIRED IMPORTED_TARGET libswscale)
# Debian's libyuv-dev ships no pkg-config file.
find_path(VELKOR_LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(VELKOR_LIBYUV_LIBRARY yuv REQUIRED)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
find_package(nlohmann_json 3 REQUIRED)

add_library(velkor_tool_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/image_output.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/transforms.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/read_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/png_writer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/plane_ops.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rgb_convert.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/png_output.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/worker_pool.cpp)
target_include_directories(velkor_tool_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(velkor_tool_core PUBLIC velkor_host_heif velkor_host_decoders velkor_codecs velkor_host
  PkgConfig::SWS PkgConfig::FFMPEG PkgConfig::ZLIB ${VELKOR_LIBYUV_LIBRARY})
target_include_directories(velkor_tool_core PRIVATE ${VELKOR_LIBYUV_INCLUDE_DIR})

add_executable(velkor
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode_command.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/info.cpp)
target_link_libraries(velkor PRIVATE velkor_tool_core nlohmann_json::nlohmann_json)

# The bitstream commands, over libavformat for containers.
pkg_check_modules(AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
target_sources(velkor PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/arguments.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bitstream_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/nalus.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/annexb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mp4.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/record.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/params.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pts.cpp)
# Only libavformat's headers: the library is loaded when a container is
# first read or written (bitstream_io.cpp).
target_include_directories(velkor PRIVATE ${AVFORMAT_INCLUDE_DIRS})
target_link_libraries(velkor PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(velkor PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS velkor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
