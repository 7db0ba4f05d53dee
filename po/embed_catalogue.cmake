# cmake -DINPUT=<file.mo> -DOUTPUT=<file.inc> -P embed_catalogue.cmake:
# the catalogue's bytes as a C array, for a build that carries its words
# inside the program.
file(READ ${INPUT} bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.new "// Made by the build from the Portuguese catalogue.\n"
                         "const unsigned char kPortuguese[] = {\n${bytes}0};\n"
                         "const std::size_t kPortugueseSize = ${size};\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
