# The two libraries the stub links, compiled from the Debian source packages that
# scripts/setup.sh unpacks into ZIMG_DEPS_DIR (never kept in this tree).
set(ZIMG_DEPS_DIR "$ENV{HOME}/.cache/zimg-deps" CACHE PATH "Unpacked dependency sources (scripts/setup.sh)")
set(ZSTD_SRC "${ZIMG_DEPS_DIR}/zstd-1.5.7/lib")
set(DTC_SRC "${ZIMG_DEPS_DIR}/dtc-1.7.2/libfdt")
foreach(f "${ZSTD_SRC}/zstd.h" "${DTC_SRC}/libfdt.h")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "${f} not found: run scripts/setup.sh first (or set ZIMG_DEPS_DIR)")
  endif()
endforeach()

set(ZSTD_COMMON_DEFINES ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM DEBUGLEVEL=0 XXH_NAMESPACE=ZSTD_
    ZSTD_NO_TRACE ZSTD_STATIC_LINKING_ONLY)
set(ZSTD_DECODER_SOURCES
    ${ZSTD_SRC}/common/entropy_common.c ${ZSTD_SRC}/common/error_private.c
    ${ZSTD_SRC}/common/fse_decompress.c ${ZSTD_SRC}/common/xxhash.c ${ZSTD_SRC}/common/zstd_common.c
    ${ZSTD_SRC}/decompress/huf_decompress.c ${ZSTD_SRC}/decompress/zstd_ddict.c
    ${ZSTD_SRC}/decompress/zstd_decompress.c ${ZSTD_SRC}/decompress/zstd_decompress_block.c)

# libfdt is compiled from a copy in the build tree so that our own libfdt_env.h (lib/include)
# takes the place of the one shipped beside the sources.
set(LIBFDT_NAMES fdt fdt_ro fdt_rw fdt_wip fdt_sw fdt_empty_tree fdt_strerror fdt_addresses fdt_check)
set(LIBFDT_COPY "${CMAKE_BINARY_DIR}/libfdt-src")
file(MAKE_DIRECTORY "${LIBFDT_COPY}")
set(LIBFDT_SOURCES)
foreach(n ${LIBFDT_NAMES})
  configure_file("${DTC_SRC}/${n}.c" "${LIBFDT_COPY}/${n}.c" COPYONLY)
  list(APPEND LIBFDT_SOURCES "${LIBFDT_COPY}/${n}.c")
endforeach()
foreach(h fdt.h libfdt.h libfdt_internal.h)
  configure_file("${DTC_SRC}/${h}" "${LIBFDT_COPY}/${h}" COPYONLY)
endforeach()
configure_file("${CMAKE_SOURCE_DIR}/lib/include/libfdt_env.h" "${LIBFDT_COPY}/libfdt_env.h" COPYONLY)

# zimg_add_zstd_decoder(NAME): the zstd decoder only (no legacy formats, no dictionary builder).
function(zimg_add_zstd_decoder name)
  add_library(${name} STATIC ${ZSTD_DECODER_SOURCES})
  target_include_directories(${name} SYSTEM PUBLIC "${ZSTD_SRC}" "${ZSTD_SRC}/common")
  target_compile_definitions(${name} PUBLIC ${ZSTD_COMMON_DEFINES} ZSTD_MULTITHREAD=0)
  target_compile_options(${name} PRIVATE -w)
endfunction()

# zimg_add_zstd_full(NAME): the whole library (compressor with worker threads and decoder) for
# host tools and benchmarks.
function(zimg_add_zstd_full name)
  file(GLOB _c ${ZSTD_SRC}/compress/*.c)
  add_library(${name} STATIC ${ZSTD_DECODER_SOURCES} ${_c} ${ZSTD_SRC}/common/pool.c
              ${ZSTD_SRC}/common/threading.c ${ZSTD_SRC}/common/debug.c)
  target_include_directories(${name} SYSTEM PUBLIC "${ZSTD_SRC}" "${ZSTD_SRC}/common")
  target_compile_definitions(${name} PUBLIC ${ZSTD_COMMON_DEFINES} ZSTD_MULTITHREAD)
  target_compile_options(${name} PRIVATE -w)
  find_package(Threads REQUIRED)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# zimg_add_libfdt(NAME): fdt_strerror is left out of the image build: its table of string
# pointers would need relocations, and the stub only tests whether a call failed.
function(zimg_add_libfdt name)
  set(_src ${LIBFDT_SOURCES})
  if(ZIMG_TARGET_BUILD)
    list(FILTER _src EXCLUDE REGEX "fdt_strerror")
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} SYSTEM PUBLIC "${LIBFDT_COPY}")
  target_compile_options(${name} PRIVATE -w)
endfunction()
