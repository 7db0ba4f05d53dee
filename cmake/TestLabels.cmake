# The labels a test carries: its kind (unit: in one process; program: runs
# a program whole; window: needs an X server; package: the package's) and
# slow for those that take the quick preset too long.
#
# label_discovered_tests(<test list> <label>...): gives the tests that one
# gtest_discover_tests(... TEST_LIST <test list>) call found all these
# labels. Its PROPERTIES flatten a list of labels into one property each,
# so the labels are set by a file ctest reads after the discovered tests.
function(label_discovered_tests list)
  list(JOIN ARGN ";" labels)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake)
  file(WRITE ${file} "foreach(test IN LISTS ${list})\n"
                     "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
                     "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# environment_of_discovered_tests(<test list> <NAME=value>...): the same way,
# an environment of more than one variable, which PROPERTIES would split.
function(environment_of_discovered_tests list)
  list(JOIN ARGN ";" environment)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${list}_environment.cmake)
  file(WRITE ${file} "foreach(test IN LISTS ${list})\n"
                     "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${environment}\")\n"
                     "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
