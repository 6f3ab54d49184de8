# Windows x64 with an MSVC-style compiler and linker on Linux: clang-cl and
# lld-link from Debian's clang-tools-14 and lld. There is no MSVC C runtime or Windows
# SDK here, so CMake's compiler checks build a static library, not a program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
find_program(COMFLASH_CLANG_CL NAMES clang-cl clang-cl-14 clang-cl-15 clang-cl-16)
if(NOT COMFLASH_CLANG_CL)
  message(FATAL_ERROR "no clang-cl: on Debian 12 it is in clang-tools-14 (apt-get install clang-tools-14; "
                      "scripts/test.sh package installs it)")
endif()
set(CMAKE_C_COMPILER ${COMFLASH_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-lib)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_MT llvm-mt)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
