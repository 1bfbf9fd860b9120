# zimg_add_test_program(NAME OUTPUT FILE SCRIPT LD OPTIMIZE FLAG SOURCES ... [HEAD ...] [LIBRARIES ...])
# One of the freestanding programs the boot scenarios run (target build): the SOURCES and the
# shared byte routines (libc.cpp) compiled into the object library NAME_code with the image's
# flags, linked with the HEAD sources (assembly: headers, entry, data blobs) and LIBRARIES by the
# linker script SCRIPT into NAME.elf, and flattened into OUTPUT in this folder. Like everything
# that goes into the image, the code and the libraries must not need an absolute address.
function(zimg_add_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;SCRIPT;OPTIMIZE" "SOURCES;HEAD;LIBRARIES")
  set(code ${name}_code)
  add_library(${code} OBJECT ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/tests/boot/libc.cpp)
  # Strict alignment, unlike the image: the probe kernel also runs with the MMU off (booted
  # directly by QEMU), where every access is to device memory and must be aligned.
  target_compile_options(${code} PRIVATE ${ZIMG_FREESTANDING_FLAGS} -mgeneral-regs-only -mstrict-align
                         ${arg_OPTIMIZE} ${ZIMG_WARNINGS})
  target_include_directories(${code} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${code} PRIVATE ${arg_LIBRARIES})

  set(script ${CMAKE_CURRENT_SOURCE_DIR}/${arg_SCRIPT})
  add_executable(${name}.elf ${arg_HEAD} $<TARGET_OBJECTS:${code}>)
  target_link_libraries(${name}.elf PRIVATE ${arg_LIBRARIES})
  target_link_options(${name}.elf PRIVATE -nostdlib -static -fuse-ld=lld "LINKER:-T,${script}"
                      "LINKER:--gc-sections" "LINKER:--no-undefined")
  set_target_properties(${name}.elf PROPERTIES LINK_DEPENDS ${script})

  set(checked)
  foreach(lib ${arg_LIBRARIES})
    list(APPEND checked $<TARGET_FILE:${lib}>)
  endforeach()
  set(checker ${CMAKE_SOURCE_DIR}/scripts/check_image_objects.py)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${arg_OUTPUT}
    COMMAND python3 ${checker} $<TARGET_OBJECTS:${code}> ${checked}
    COMMAND llvm-objcopy -O binary $<TARGET_FILE:${name}.elf> ${CMAKE_CURRENT_BINARY_DIR}/${arg_OUTPUT}
    DEPENDS ${name}.elf ${code} ${arg_LIBRARIES} ${checker}
    COMMENT "Flattening ${name}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()
