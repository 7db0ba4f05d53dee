# One warning set for everything we compile.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(DEMOS_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
# g++ 12 at -O3 reports std::string concatenations as overlapping copies
# (a known false positive of -Wrestrict, fixed in g++ 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
