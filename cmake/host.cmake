# Host build: the stub's sources as a library under test (with arch/host doubles), the
# dependency libraries, and the sanitizer flavour the fuzzers link.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The builder's default stub folder, its tests and the boot scenarios take the target build's
# outputs from here.
set(ZIMG_TARGET_DIR "${CMAKE_SOURCE_DIR}/build/target" CACHE PATH
    "Binary folder of the target build, whose stub/ holds the stub's link inputs")
# The key that the Secure Boot scenarios and the builder's tests sign images with: by default
# Debian's public test key, which the firmware's Secure Boot variable store enrols. The tests
# get it in their environment (ZIMG_SIGNING_ENV), never on a command line.
set(ZIMG_SIGNING_KEY "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key" CACHE FILEPATH "Signing key of the Secure Boot scenarios")
set(ZIMG_SIGNING_CERT "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem" CACHE FILEPATH "Its certificate")
set(ZIMG_SIGNING_KEY_PASSPHRASE "snakeoil" CACHE STRING "The signing key's passphrase")
set(ZIMG_SIGNING_ENV ZIMG_SIGNING_KEY=${ZIMG_SIGNING_KEY} ZIMG_SIGNING_CERT=${ZIMG_SIGNING_CERT}
    ZIMG_SIGNING_KEY_PASSPHRASE=${ZIMG_SIGNING_KEY_PASSPHRASE})

zimg_add_zstd_full(zimg_zstd_host)
zimg_add_libfdt(zimg_fdt_host)

# zimg_host_stub_library(NAME): the stub's code with the host doubles of arch/, without
# exceptions and RTTI as in the image; the caller adds its own flags and libraries.
function(zimg_host_stub_library name)
  zimg_stub_library(${name} ${ZIMG_STUB_SOURCES} ${ZIMG_ARCH_HOST_SOURCES})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

zimg_host_stub_library(zimg_stub_host)
target_link_libraries(zimg_stub_host PUBLIC zimg_zstd_host zimg_fdt_host)

# ASan (with LeakSanitizer) and UBSan; any finding ends the process with a failure.
set(ZIMG_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
zimg_host_stub_library(zimg_stub_fuzz)
target_compile_options(zimg_stub_fuzz PRIVATE -fsanitize=fuzzer-no-link ${ZIMG_SANITIZE_FLAGS})
target_link_libraries(zimg_stub_fuzz PUBLIC zimg_zstd_host zimg_fdt_host)
target_link_options(zimg_stub_fuzz PUBLIC ${ZIMG_SANITIZE_FLAGS})

# The sanitized flavour of the unit tests and the builder: the stub, zstd and libfdt all
# instrumented, so that a stray read or write anywhere on a tested path is a finding. Compiled
# for checking rather than speed: the code under test at -O1, the tests' own code at -O0 (it
# builds in half the time), line tables only; run by CTest with ZIMG_SANITIZE_ENV.
set(ZIMG_SANITIZED_BUILD_FLAGS ${ZIMG_SANITIZE_FLAGS} -O1 -gline-tables-only)
set(ZIMG_SANITIZED_TEST_FLAGS ${ZIMG_SANITIZE_FLAGS} -O0 -gline-tables-only)
set(ZIMG_SANITIZE_ENV ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:exitcode=86
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86)
zimg_add_zstd_full(zimg_zstd_sanitized)
zimg_add_libfdt(zimg_fdt_sanitized)
zimg_host_stub_library(zimg_stub_sanitized)
target_link_libraries(zimg_stub_sanitized PUBLIC zimg_zstd_sanitized zimg_fdt_sanitized)
foreach(lib zimg_zstd_sanitized zimg_fdt_sanitized zimg_stub_sanitized)
  target_compile_options(${lib} PRIVATE ${ZIMG_SANITIZED_BUILD_FLAGS})
  target_link_options(${lib} PUBLIC ${ZIMG_SANITIZE_FLAGS})
endforeach()

# One libFuzzer target (ASan + UBSan) built from `source`, and its CTest run: ZIMG_FUZZ_SECONDS
# from a work folder of its own, replaying the saved corpus folder too when there is one. The
# caller links what the target tests.
set(ZIMG_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs under CTest")
function(zimg_add_fuzz_target name source corpus)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${ZIMG_WARNINGS} -fsanitize=fuzzer ${ZIMG_SANITIZE_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${ZIMG_SANITIZE_FLAGS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/work/${name})
  set(dirs ${work})
  if(EXISTS ${corpus})
    list(APPEND dirs ${corpus})
  endif()
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${ZIMG_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \"$@\""
                   $<TARGET_FILE:${name}> ${dirs})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
