# compile_resource_script(<script.rc> <out.res> [DEPENDS <file>...])
#
# Compiles a resource script with the cross compiler's windres, as the
# Windows build does, but with the host's preprocessor and, for
# <winres.h>, the library's own platform/dialogs/rc/winres.h: so the
# Linux build needs only the cross binutils, not the MinGW headers, and
# gets the same bytes. The script's folder is on the include path, for
# its resource.h and the icons it names. The preprocessor's depfile covers
# the headers; list the icons and other files windres reads in DEPENDS.
# RESOURCE_SCRIPTS_COMPILE says whether the tools for it were found (on
# Linux they must be).
#
# embed_resource_script(<target> <script.rc> [DEPENDS <file>...])
#
# On Linux: compiles the script as above and puts the compiled bytes into
# <target> (embedres), where the dialog class library finds them at run
# time. The target's COMPILED_RESOURCES property names the .res file. Call
# it in the directory that defines <target>, and only for an
# executable: from a static library the unreferenced registration would be
# dropped.
set(EMBED_RESOURCES_HEADER_DIR "${CMAKE_CURRENT_LIST_DIR}/../platform/dialogs")
cmake_path(NORMAL_PATH EMBED_RESOURCES_HEADER_DIR)

# The windres of the Windows build: its CMAKE_RC_COMPILER there, found by
# name here.
if(WIN32 AND CMAKE_RC_COMPILER)
  set(RESOURCE_COMPILER "${CMAKE_RC_COMPILER}")
else()
  find_program(RESOURCE_COMPILER NAMES i686-w64-mingw32-windres)
endif()
find_program(RESOURCE_PREPROCESSOR NAMES cpp)
if(RESOURCE_COMPILER AND RESOURCE_PREPROCESSOR)
  set(RESOURCE_SCRIPTS_COMPILE ON)
elseif(WIN32)
  # The Windows build needs compile_resource_script only for a test.
  set(RESOURCE_SCRIPTS_COMPILE OFF)
else()
  message(FATAL_ERROR "the resource scripts need i686-w64-mingw32-windres (package binutils-mingw-w64-i686) "
                      "and cpp: run scripts/setup.sh run")
endif()

function(compile_resource_script script out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  cmake_path(ABSOLUTE_PATH script BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
             OUTPUT_VARIABLE scriptPath)
  cmake_path(ABSOLUTE_PATH out BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE outPath)
  cmake_path(GET scriptPath PARENT_PATH scriptDir)
  cmake_path(GET scriptPath FILENAME scriptName)
  set(depfile "${outPath}.d")
  # windres defines RC_INVOKED only for its own default preprocessor.
  add_custom_command(
      OUTPUT "${outPath}"
      COMMAND "${RESOURCE_COMPILER}" "--preprocessor=${RESOURCE_PREPROCESSOR}"
              "--preprocessor-arg=-I${EMBED_RESOURCES_HEADER_DIR}/rc"
              "--preprocessor-arg=-MD" "--preprocessor-arg=-MF" "--preprocessor-arg=${depfile}"
              "--preprocessor-arg=-MT" "--preprocessor-arg=${outPath}"
              -DRC_INVOKED -I "${scriptDir}" -O res "${scriptPath}" "${outPath}"
      DEPENDS "${scriptPath}" ${arg_DEPENDS}
      DEPFILE "${depfile}"
      COMMENT "Compiling ${scriptName}"
      VERBATIM)
endfunction()

function(embed_resource_script target script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  cmake_path(GET script STEM stem)
  set(res "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}.res")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_res.cpp")
  compile_resource_script("${script}" "${res}" DEPENDS ${arg_DEPENDS})
  add_custom_command(
      OUTPUT "${generated}"
      COMMAND embedres "${res}" "${generated}"
      DEPENDS embedres "${res}"
      COMMENT "Embedding the resources of ${stem}.rc"
      VERBATIM)
  target_sources(${target} PRIVATE "${generated}")
  # Where the compiled bytes are, for tests that read them as the target has them.
  set_target_properties(${target} PROPERTIES COMPILED_RESOURCES "${res}")
  set_source_files_properties("${generated}" TARGET_DIRECTORY ${target}
                              PROPERTIES INCLUDE_DIRECTORIES "${EMBED_RESOURCES_HEADER_DIR}")
endfunction()
