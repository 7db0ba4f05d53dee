# Makes theme icons from a program's .ico at build time: for each size, the
# .ico's image whose size divides it, enlarged by whole pixels (each pixel
# becomes a square, no smoothing).
# cmake -DICON=<file.ico> -DNAME=<icon name> -DOUTPUT=<folder> "-DSIZES=16;32;..."
#       -DCONVERT=<convert> -DIDENTIFY=<identify> -P icons.cmake
# writes <folder>/<size>x<size>/<name>.png.
foreach(variable ICON NAME OUTPUT SIZES CONVERT IDENTIFY)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "icons.cmake: -D${variable}=... is missing")
  endif()
endforeach()

execute_process(COMMAND ${IDENTIFY} -format "%p %w %h\n" ${ICON}
                OUTPUT_VARIABLE frames RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "icons.cmake: identify cannot read ${ICON}")
endif()
string(REPLACE "\n" ";" frames "${frames}")

foreach(size IN LISTS SIZES)
  # The largest square image that divides the size.
  set(best "")
  set(bestSide 0)
  foreach(frame IN LISTS frames)
    if(frame MATCHES "^([0-9]+) ([0-9]+) ([0-9]+)$" AND CMAKE_MATCH_2 EQUAL CMAKE_MATCH_3)
      math(EXPR rest "${size} % ${CMAKE_MATCH_2}")
      if(rest EQUAL 0 AND CMAKE_MATCH_2 GREATER bestSide)
        set(best ${CMAKE_MATCH_1})
        set(bestSide ${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
  if(best STREQUAL "")
    message(FATAL_ERROR "icons.cmake: ${ICON} has no image whose size divides ${size}")
  endif()
  set(out ${OUTPUT}/${size}x${size}/${NAME}.png)
  file(MAKE_DIRECTORY ${OUTPUT}/${size}x${size})
  # -strip and no time chunks: the same .ico gives the same bytes.
  execute_process(COMMAND ${CONVERT} "${ICON}[${best}]" -filter point -resize ${size}x${size}
                          -strip -define png:exclude-chunks=date,time PNG32:${out}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT EXISTS ${out})
    message(FATAL_ERROR "icons.cmake: convert could not make ${out}")
  endif()
endforeach()
