# Fills in a translated man page's @VARIABLES@ as configure_file does for
# the English ones, at build time: po4a writes the page after configuring.
# Usage: cmake -DINPUT=<page.in> -DOUTPUT=<page> -DPROJECT_VERSION=<v> -P configure_page.cmake
configure_file(${INPUT} ${OUTPUT} @ONLY)
