# The stub's sources and flags, shared by the freestanding target build and the host build.
# Each subsystem folder contributes every .cpp file it holds.
set(ZIMG_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
file(GLOB ZIMG_STUB_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/core/*.cpp ${CMAKE_SOURCE_DIR}/console/*.cpp ${CMAKE_SOURCE_DIR}/cmdline/*.cpp
     ${CMAKE_SOURCE_DIR}/handoff/*.cpp ${CMAKE_SOURCE_DIR}/inputs/*.cpp ${CMAKE_SOURCE_DIR}/graphics/*.cpp
     ${CMAKE_SOURCE_DIR}/lib/*.cpp)
file(GLOB ZIMG_ARCH_AARCH64_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/aarch64/*.cpp
     ${CMAKE_SOURCE_DIR}/arch/aarch64/*.S)
file(GLOB ZIMG_ARCH_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/host/*.cpp)

# Flags of everything that goes into the image (and the test programs of the boot scenarios).
# No strict alignment: UEFI runs an AArch64 application with the MMU on and unaligned accesses
# allowed, and the stub keeps that state up to the kernel's first instruction. Everything the
# image's code loads or stores -- the loaded image and its payload, the kernel's pages, pool and
# page allocations, the device tree, the memory map -- is normal memory, also after
# ExitBootServices; the stub touches no device registers (PCI and the console go through the
# firmware's protocols). Unaligned loads and stores are what makes the decoder fast: with strict
# alignment each becomes a sequence of byte accesses.
set(ZIMG_FREESTANDING_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-pic -fno-pie
    -mcmodel=small -ffunction-sections -fdata-sections -nostdlibinc
    "SHELL:-isystem ${CMAKE_SOURCE_DIR}/lib/include")
# clang's own freestanding headers (stddef.h, stdint.h, stdarg.h, limits.h) stay reachable.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir OUTPUT_VARIABLE _resdir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
list(APPEND ZIMG_FREESTANDING_FLAGS "SHELL:-isystem ${_resdir}/include")

# zimg_stub_library(NAME SOURCES...): the stub's code as a static library with its include
# folders; the caller adds the build's own flags.
function(zimg_stub_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZIMG_WARNINGS}>)
endfunction()
