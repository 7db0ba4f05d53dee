# The resource-script reader: a host-side library used by rcembed and its
# tests, never linked into the programs.
add_library(resource_script STATIC ${CMAKE_CURRENT_LIST_DIR}/resource_script.cpp)
target_include_directories(resource_script PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_features(resource_script PUBLIC cxx_std_20)
