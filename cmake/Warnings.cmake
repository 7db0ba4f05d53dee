# One warning set for everything we compile.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(DEMOS_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
