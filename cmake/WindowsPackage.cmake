# windows_package: the zip a Windows user unpacks, with the programs, our
# class library's DLL and README-WINDOWS.txt on how to run them. Include
# this after the targets it packs are defined.
if(NOT WIN32)
  return()
endif()

set(packaged Quillet TorvaneBug Torvane dialogs)

set(stage ${CMAKE_BINARY_DIR}/package/ThreadDemos)
# Windows text files end their lines with CR LF; the DLL's name is filled in
# when the build is generated.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/README-WINDOWS.txt
     INPUT ${CMAKE_CURRENT_LIST_DIR}/README-WINDOWS.txt.in NEWLINE_STYLE CRLF)

set(copy_commands)
foreach(target IN LISTS packaged)
  list(APPEND copy_commands COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${stage}/)
  if(CMAKE_STRIP)
    list(APPEND copy_commands COMMAND ${CMAKE_STRIP} --strip-debug ${stage}/$<TARGET_FILE_NAME:${target}>)
  endif()
endforeach()

set(zip ${CMAKE_BINARY_DIR}/ThreadDemos-windows-i686.zip)
add_custom_target(windows_package
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
  ${copy_commands}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/package/README-WINDOWS.txt ${stage}/
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package
          ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ThreadDemos
  DEPENDS ${packaged}
  COMMENT "Packing ${packaged} into ${zip}"
  VERBATIM)
