# Compiler flags of the fuzz build; included by the top-level CMakeLists.txt before any target.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KESTRIN_FUZZ needs clang 16 or later (libFuzzer); configure with "
                      "-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002; clang 16 implements
# what it needs (conditionally trivial special members) but still reports 201907.
add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
# Asio 1.22 looks for the coroutine TS header under clang; clang 16 has C++20 coroutines.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
