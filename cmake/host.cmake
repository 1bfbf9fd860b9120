# Host build: the stub's sources as a library under test (with arch/host doubles), the
# dependency libraries, and the sanitizer flavour the fuzzers link.
zimg_add_zstd_full(zimg_zstd_host)
zimg_add_libfdt(zimg_fdt_host)

zimg_stub_library(zimg_stub_host ${ZIMG_STUB_SOURCES} ${ZIMG_ARCH_HOST_SOURCES})
target_compile_options(zimg_stub_host PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(zimg_stub_host PUBLIC zimg_zstd_host zimg_fdt_host)

set(ZIMG_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
zimg_stub_library(zimg_stub_fuzz ${ZIMG_STUB_SOURCES} ${ZIMG_ARCH_HOST_SOURCES})
target_compile_options(zimg_stub_fuzz PRIVATE -fno-exceptions -fno-rtti -fsanitize=fuzzer-no-link ${ZIMG_SANITIZE_FLAGS})
target_link_libraries(zimg_stub_fuzz PUBLIC zimg_zstd_host zimg_fdt_host)
target_link_options(zimg_stub_fuzz PUBLIC ${ZIMG_SANITIZE_FLAGS})
