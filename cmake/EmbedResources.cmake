# embed_resource_script(<target> <script.rc>)
#
# Compiles the resource script into <target> on Linux: rcembed turns it into
# a C++ source whose static initialiser registers the dialogs, icons and
# version block with the dialog class library, so the program needs no file
# at run time. rcembed writes a depfile, so editing the script, a header it
# includes or an icon it names reruns it.
#
# Call it in the directory that defines <target>, and only for an executable:
# from a static library the unreferenced registration would be dropped.
set(EMBED_RESOURCES_HEADER_DIR "${CMAKE_CURRENT_LIST_DIR}/../platform/dialogs")
cmake_path(NORMAL_PATH EMBED_RESOURCES_HEADER_DIR)

function(embed_resource_script target script)
    cmake_path(ABSOLUTE_PATH script BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
               OUTPUT_VARIABLE scriptPath)
    cmake_path(GET scriptPath STEM stem)
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_rc.cpp")
    set(depfile "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_rc.d")
    add_custom_command(
        OUTPUT "${generated}"
        COMMAND rcembed "${scriptPath}" "${generated}" "${depfile}"
        DEPENDS rcembed "${scriptPath}"
        DEPFILE "${depfile}"
        COMMENT "Embedding resources of ${stem}.rc"
        VERBATIM)
    target_sources(${target} PRIVATE "${generated}")
    set_source_files_properties("${generated}" TARGET_DIRECTORY ${target}
                                PROPERTIES INCLUDE_DIRECTORIES "${EMBED_RESOURCES_HEADER_DIR}")
endfunction()
