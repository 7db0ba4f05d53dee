# windows_package: the zip a Windows user unpacks, with the programs, our
# class library's DLL once it exists, and README-WINDOWS.txt on how to run
# them. Every target of the list that exists goes in; the dialog programs and
# the DLL join by themselves when their targets are defined (include this
# after them).
if(NOT WIN32)
  return()
endif()

set(DEMOS_PACKAGE_TARGETS Quillet TorvaneBug Torvane dialogs)

set(packaged)
foreach(target IN LISTS DEMOS_PACKAGE_TARGETS)
  if(TARGET ${target})
    list(APPEND packaged ${target})
  endif()
endforeach()

set(DEMOS_PACKAGE_DIALOG_TEXT "")
if(TARGET Torvane OR TARGET TorvaneBug)
  set(DEMOS_PACKAGE_DIALOG_TEXT
"TorvaneBug.exe and Torvane.exe (dialogs)
  Start by a double-click. \"Criar Thread\" starts one more writer thread,
  \"Exibir Dados\" shows the ten members of the shared record. TorvaneBug has
  no lock, so members stamped by different writers show side by side;
  Torvane guards the record, so all ten boxes always show one id. Closing
  the window ends the program and its writers.

")
endif()
set(DEMOS_PACKAGE_DLL_TEXT "")
if(TARGET dialogs)
  set(DEMOS_PACKAGE_DLL_TEXT " and $<TARGET_FILE_NAME:dialogs> (which must stay beside the programs)")
endif()

set(stage ${CMAKE_BINARY_DIR}/package/ThreadDemos)
set(readme_in ${CMAKE_BINARY_DIR}/package/README-WINDOWS.txt.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/README-WINDOWS.txt.in ${readme_in} @ONLY)
# Windows text files end their lines with CR LF.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/README-WINDOWS.txt INPUT ${readme_in}
     NEWLINE_STYLE CRLF)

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
