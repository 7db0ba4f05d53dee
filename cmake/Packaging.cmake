# Install rules and the Debian packages of the Linux build. thread-demos:
# the three programs on the PATH, the panel a stepped dialog starts, the
# dialogs' library in a folder of the package's own that the programs find
# through their run path, menu entries with icons made from the programs'
# own .ico files, AppStream metadata, man pages, the trace picture command
# and the package's documents. Beside it the kernel layer's runtime package
# and thread-demos-dev, from the kit's rules (Kit.cmake).
# `cmake --build <dir> --target package` makes the .debs with CPack;
# scripts/package.sh does so in a build with Debian's flags, as the packages
# are shipped. Include after the program and library targets and Kit.cmake.
if(WIN32)
  return() # Windows users get the zip (WindowsPackage.cmake)
endif()

find_program(DEMOS_CONVERT_PROGRAM convert)
find_program(DEMOS_IDENTIFY_PROGRAM identify)
find_program(DEMOS_GZIP_PROGRAM gzip)
if(NOT DEMOS_CONVERT_PROGRAM OR NOT DEMOS_IDENTIFY_PROGRAM OR NOT DEMOS_GZIP_PROGRAM)
  message(WARNING "the install rules need ImageMagick (convert, identify) and gzip: not defined, no package")
  return()
endif()

include(GNUInstallDirs)
# Everything but the kit (cmake/Kit.cmake) goes into the programs' package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME programs)

set(DEMOS_PACKAGE_NAME thread-demos)
# FIXME: the project has no public home yet; it lives at a placeholder in the
# team's reserved .example domain until it has one. This one setting gives
# the web address, the maintainer's address and the AppStream id.
set(DEMOS_PROJECT_DOMAIN c-seed-b7d7e696.example CACHE STRING "Internet domain of the project's home")
set(DEMOS_PACKAGE_MAINTAINER "Seed b7d7e696 maintainers <maintainers@users.noreply.${DEMOS_PROJECT_DOMAIN}>")
set(DEMOS_HOMEPAGE "https://${DEMOS_PROJECT_DOMAIN}/thread-demos") # its docs/ folder holds the screenshots
# The AppStream id is the domain reversed; a hyphen is not allowed in it.
string(REPLACE "." ";" domainParts ${DEMOS_PROJECT_DOMAIN})
list(REVERSE domainParts)
list(JOIN domainParts "." DEMOS_APPSTREAM_ID)
string(REPLACE "-" "_" DEMOS_APPSTREAM_ID ${DEMOS_APPSTREAM_ID}.ThreadDemos)
set(DEMOS_LICENSE MIT) # SPDX identifier; the text is LICENSE

# The packages: the programs, the kernel layer named after its SONAME (a
# name ending in a digit gets a hyphen before the version), the kit.
get_target_property(kernelSoversion win32kernel SOVERSION)
get_target_property(kernelName win32kernel OUTPUT_NAME)
# A SONAME whose name ends in a digit gets a hyphen before its version.
set(DEMOS_RUNTIME_PACKAGE_NAME lib${kernelName}-${kernelSoversion})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${DEMOS_PACKAGE_NAME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${DEMOS_RUNTIME_PACKAGE_NAME})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${DEMOS_PACKAGE_NAME}-dev)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${CMAKE_BINARY_DIR}/packaging)
set(docDir ${CMAKE_INSTALL_DATADIR}/doc/${DEMOS_PACKAGE_NAME})
# Our libraries are private to the programs: they live in the package's own
# folder, which the programs' run path names relative to where they are. In
# the architecture's folder, as Debian keeps private libraries; being outside
# the linker's search path, they need no ldconfig run when installed.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(privateLibDir lib/${CMAKE_LIBRARY_ARCHITECTURE}/${DEMOS_PACKAGE_NAME})
else()
  set(privateLibDir lib/${DEMOS_PACKAGE_NAME})
endif()
file(RELATIVE_PATH binToLib /${CMAKE_INSTALL_BINDIR} /${privateLibDir})

# The changelog's newest entry carries the package's version and date; the
# project's version must be the same, so a new version needs an entry there.
file(STRINGS ${packaging}/debian/changelog changelogHead LIMIT_COUNT 1)
if(NOT changelogHead MATCHES "^${DEMOS_PACKAGE_NAME} \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog: the first line is not a ${DEMOS_PACKAGE_NAME} entry")
endif()
set(changelogVersion ${CMAKE_MATCH_1})
if(NOT changelogVersion STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog's newest entry is ${changelogVersion}, "
                      "the project is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
# The dialogs' version blocks say the same version.
string(REPLACE "." "," blockVersion ${PROJECT_VERSION})
foreach(program TorvaneBug Torvane)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${program}/${program}.rc fileVersion REGEX "^ *FILEVERSION ")
  string(REGEX REPLACE "^ *FILEVERSION +" "" fileVersion "${fileVersion}")
  string(REPLACE " " "" fileVersion "${fileVersion}")
  if(NOT fileVersion STREQUAL blockVersion)
    message(FATAL_ERROR "${program}/${program}.rc says FILEVERSION ${fileVersion}, the project is ${PROJECT_VERSION}")
  endif()
endforeach()

# The entry's date, for the release in the AppStream metadata.
file(STRINGS ${packaging}/debian/changelog changelogDates REGEX "^ -- .*[>@]  ")
list(GET changelogDates 0 newestDate)
string(REGEX REPLACE "^ -- .*[>@]  " "" newestDate "${newestDate}")
execute_process(COMMAND date -u -d "${newestDate}" +%F OUTPUT_VARIABLE DEMOS_RELEASE_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE dateStatus)
if(NOT dateStatus EQUAL 0)
  message(FATAL_ERROR "packaging/debian/changelog: not a date: \"${newestDate}\"")
endif()

# --- programs and libraries
# The kernel layer is a library of the system's (its own package, from
# cmake/Kit.cmake); its folder is named too, so that the programs also run
# from the packages unpacked anywhere.
file(RELATIVE_PATH binToSystemLib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
foreach(program Quillet TorvaneBug Torvane)
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${binToLib};$ORIGIN/${binToSystemLib}")
endforeach()
file(RELATIVE_PATH privateToSystemLib /${privateLibDir} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(dialogs PROPERTIES INSTALL_RPATH "$ORIGIN/${privateToSystemLib}")
install(TARGETS Quillet TorvaneBug Torvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The panel of a stepped dialog is started by the programs, never by a user:
# it lives where the kernel layer looks for it.
install(TARGETS thread-demos-panel RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${DEMOS_PACKAGE_NAME})
# A shared library is not a program: no execute bits.
install(TARGETS dialogs LIBRARY DESTINATION ${privateLibDir}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# --- icons: the sizes the desktop asks for, each an exact multiple of one of
# the .ico's images, scaled by whole pixels so the 16-colour drawing stays sharp.
set(iconSizes 16 32 48 64 128 256)
foreach(program TorvaneBug Torvane)
  string(TOLOWER ${program} lower)
  set(iconName ${DEMOS_PACKAGE_NAME}-${lower})
  set(icon ${PROJECT_SOURCE_DIR}/${program}/res/${program}.ico)
  set(outputs)
  foreach(size IN LISTS iconSizes)
    list(APPEND outputs ${generated}/icons/${size}x${size}/${iconName}.png)
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DICON=${icon} -DNAME=${iconName} -DOUTPUT=${generated}/icons
            "-DSIZES=${iconSizes}" -DCONVERT=${DEMOS_CONVERT_PROGRAM} -DIDENTIFY=${DEMOS_IDENTIFY_PROGRAM}
            -P ${packaging}/icons.cmake
    DEPENDS ${icon} ${packaging}/icons.cmake
    COMMENT "Scaling ${program}'s icon to ${iconSizes} pixels"
    VERBATIM)
  add_custom_target(${lower}_icons ALL DEPENDS ${outputs})
  foreach(size IN LISTS iconSizes)
    install(FILES ${generated}/icons/${size}x${size}/${iconName}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endforeach()

# --- menu entries and AppStream metadata
foreach(entry quillet torvanebug torvane)
  install(FILES ${packaging}/${DEMOS_PACKAGE_NAME}-${entry}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endforeach()
configure_file(${packaging}/metainfo.xml.in ${generated}/${DEMOS_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${generated}/${DEMOS_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# --- man pages and the changelog, compressed as Debian keeps them (-n: no
# time stamp, so the same sources give the same files)
set(manPages Quillet.1 TorvaneBug.1 Torvane.1 thread-demos-trace-picture.1 thread-demos.1)
set(compressed)
foreach(page IN LISTS manPages)
  configure_file(${packaging}/man/${page}.in ${generated}/man/${page} @ONLY)
  list(APPEND compressed ${generated}/man/${page}:${generated}/man/${page}.gz)
endforeach()
# thread-demos(7): its ENVIRONMENT section is the settings table itself.
configure_file(${packaging}/man/thread-demos.7.in ${generated}/man/thread-demos.7.in @ONLY)
add_custom_command(OUTPUT ${generated}/man/thread-demos.7
  COMMAND settings_page man ${generated}/man/thread-demos.7.in ${generated}/man/thread-demos.7
  DEPENDS settings_page ${generated}/man/thread-demos.7.in
  VERBATIM)
list(APPEND compressed ${generated}/man/thread-demos.7:${generated}/man/thread-demos.7.gz)
# The same pages in Portuguese, from po/man/pt_BR.po through po4a, which runs
# in a staging folder laid out as po/man/po4a.cfg names the pages. A string
# the catalogue lacks stays in English (--keep 0: no page is ever dropped);
# the catalogue's test reports it. man-po brings the catalogue up to date.
find_program(DEMOS_PO4A_PROGRAM po4a)
set(DEMOS_MAN_LANGUAGES)
if(DEMOS_PO4A_PROGRAM)
  set(DEMOS_MAN_LANGUAGES pt_BR)
  set(DEMOS_PO4A_OPTIONS --keep 0 --master-charset UTF-8 --localized-charset UTF-8 --porefs file
      --wrap-po no --no-backups)
  set(manStage ${generated}/man/po4a)
  file(MAKE_DIRECTORY ${manStage}/packaging/man)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/po ${manStage}/po SYMBOLIC)
  # The pages the configuration names; a page it does not name has no
  # translation (the catalogue's test says so).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/man/po4a.cfg)
  file(STRINGS ${PROJECT_SOURCE_DIR}/po/man/po4a.cfg configured REGEX "^\\[type: man\\] packaging/man/[^ ]+\\.in ")
  set(DEMOS_TRANSLATED_PAGES)
  set(manMasters)
  foreach(line IN LISTS configured)
    string(REGEX REPLACE "^\\[type: man\\] packaging/man/([^ ]+)\\.in .*$" "\\1" page "${line}")
    list(APPEND DEMOS_TRANSLATED_PAGES ${page})
    if(page STREQUAL "thread-demos.7")
      list(APPEND manMasters ${manStage}/packaging/man/thread-demos.7.in) # with its settings table
    else()
      file(CREATE_LINK ${packaging}/man/${page}.in ${manStage}/packaging/man/${page}.in SYMBOLIC)
      list(APPEND manMasters ${packaging}/man/${page}.in)
    endif()
  endforeach()
  add_custom_command(OUTPUT ${manStage}/packaging/man/thread-demos.7.in
    COMMAND settings_page man ${packaging}/man/thread-demos.7.in ${manStage}/packaging/man/thread-demos.7.in
    DEPENDS settings_page ${packaging}/man/thread-demos.7.in
    VERBATIM)
  foreach(lang IN LISTS DEMOS_MAN_LANGUAGES)
    set(translated)
    foreach(page IN LISTS DEMOS_TRANSLATED_PAGES)
      list(APPEND translated ${manStage}/${lang}/${page}.in)
    endforeach()
    add_custom_command(OUTPUT ${translated}
      COMMAND ${DEMOS_PO4A_PROGRAM} ${DEMOS_PO4A_OPTIONS} --no-update po/man/po4a.cfg
      WORKING_DIRECTORY ${manStage}
      DEPENDS ${manMasters} ${PROJECT_SOURCE_DIR}/po/man/po4a.cfg
              ${PROJECT_SOURCE_DIR}/po/man/${lang}.po ${PROJECT_SOURCE_DIR}/po/man/${lang}.add
      COMMENT "Translating the man pages into ${lang}"
      VERBATIM)
    foreach(page IN LISTS DEMOS_TRANSLATED_PAGES)
      add_custom_command(OUTPUT ${generated}/man/${lang}/${page}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${manStage}/${lang}/${page}.in -DOUTPUT=${generated}/man/${lang}/${page}
                -DPROJECT_VERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/configure_page.cmake
        DEPENDS ${manStage}/${lang}/${page}.in ${PROJECT_SOURCE_DIR}/cmake/configure_page.cmake
        VERBATIM)
      list(APPEND compressed ${generated}/man/${lang}/${page}:${generated}/man/${lang}/${page}.gz)
    endforeach()
  endforeach()
  add_custom_target(man-po
    COMMAND ${DEMOS_PO4A_PROGRAM} ${DEMOS_PO4A_OPTIONS} --no-translations po/man/po4a.cfg
    WORKING_DIRECTORY ${manStage}
    DEPENDS ${manStage}/packaging/man/thread-demos.7.in
    COMMENT "Bringing po/man/ up to date with the man pages"
    VERBATIM)
else()
  # scripts/package.sh refuses to make a package without them.
  message(STATUS "the Portuguese man pages need po4a (scripts/setup.sh package installs it): not made")
endif()
configure_file(${packaging}/debian/changelog ${generated}/changelog @ONLY)
list(APPEND compressed ${generated}/changelog:${generated}/changelog.gz)
set(gzOutputs)
foreach(pair IN LISTS compressed)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 input)
  list(GET pair 1 output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" compress ${DEMOS_GZIP_PROGRAM} ${input} ${output}
    DEPENDS ${input}
    VERBATIM)
  list(APPEND gzOutputs ${output})
endforeach()
add_custom_target(package_documents ALL DEPENDS ${gzOutputs})
list(TRANSFORM manPages APPEND .gz)
list(TRANSFORM manPages PREPEND ${generated}/man/)
install(FILES ${manPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/man/thread-demos.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
# pt_BR serves pt too: man looks in pt for a reader of any other pt locale.
foreach(lang IN LISTS DEMOS_MAN_LANGUAGES)
  set(readers ${lang})
  if(lang STREQUAL "pt_BR")
    list(APPEND readers pt)
  endif()
  foreach(page IN LISTS DEMOS_TRANSLATED_PAGES)
    string(REGEX MATCH "[0-9]$" section ${page})
    foreach(reader IN LISTS readers)
      install(FILES ${generated}/man/${lang}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${reader}/man${section})
    endforeach()
  endforeach()
endforeach()
configure_file(${packaging}/debian/copyright ${generated}/copyright @ONLY)
install(FILES ${generated}/changelog.gz ${generated}/copyright DESTINATION ${docDir})
# Every package has its own copyright and changelog.
foreach(component runtime development)
  string(TOUPPER ${component} upper)
  install(FILES ${generated}/changelog.gz ${generated}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()
# The README for the installed programs, with the pictures it shows, and
# its LEIA-ME in Portuguese.
install(FILES ${packaging}/README.installed.md DESTINATION ${docDir} RENAME README.md)
install(FILES ${packaging}/LEIA-ME.installed.md DESTINATION ${docDir} RENAME LEIA-ME.md)
install(FILES ${PROJECT_SOURCE_DIR}/docs/TorvaneBug.png ${PROJECT_SOURCE_DIR}/docs/Torvane.png
              ${PROJECT_SOURCE_DIR}/docs/trace-TorvaneBug.png ${PROJECT_SOURCE_DIR}/docs/trace-Torvane.png
              ${PROJECT_SOURCE_DIR}/docs/step-TorvaneBug.png
        DESTINATION ${docDir}/docs)

# --- the trace picture as a command of its own (python3-matplotlib draws it)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/trace_picture.py
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME thread-demos-trace-picture)
# The writers' colours it draws with, one table for every picture.
install(FILES ${PROJECT_SOURCE_DIR}/scripts/writer_colours.py ${PROJECT_SOURCE_DIR}/scripts/writer_colours.json
              ${PROJECT_SOURCE_DIR}/scripts/words.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/thread-demos)
# Its words in Portuguese: the scripts' own catalogue (po/scripts/), beside
# the programs' under share/locale.
find_program(DEMOS_MSGFMT_PROGRAM msgfmt)
if(DEMOS_MSGFMT_PROGRAM)
  file(GLOB scriptCatalogues CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/scripts/*.po)
  set(scriptMos)
  foreach(po IN LISTS scriptCatalogues)
    get_filename_component(lang ${po} NAME_WE)
    set(mo ${generated}/locale/${lang}/thread-demos-scripts.mo)
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/locale/${lang}
      COMMAND ${DEMOS_MSGFMT_PROGRAM} --check -o ${mo} ${po}
      DEPENDS ${po}
      VERBATIM)
    list(APPEND scriptMos ${mo})
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${lang}/LC_MESSAGES)
  endforeach()
  add_custom_target(script_catalogues ALL DEPENDS ${scriptMos})
  # The template from the scripts, and each catalogue brought up to date.
  set(DEMOS_SCRIPTS_XGETTEXT xgettext --language=Python --keyword=_ --keyword=N_ --from-code=UTF-8
      --add-comments=TRANSLATORS: --no-wrap --package-name=thread-demos-scripts --msgid-bugs-address=maintainers
      scripts/step_picture.py scripts/schedule_page.py scripts/schedule_steps.py scripts/trace_picture.py
      scripts/our_files.py)
  set(scriptsPot po/scripts/thread-demos-scripts.pot)
  set(merges)
  foreach(po IN LISTS scriptCatalogues)
    list(APPEND merges COMMAND msgmerge --quiet --update --no-wrap --backup=none ${po} ${scriptsPot})
  endforeach()
  add_custom_target(scripts-po
    COMMAND ${DEMOS_SCRIPTS_XGETTEXT} -o ${scriptsPot}
    ${merges}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Bringing po/scripts/ up to date with the scripts"
    VERBATIM)
else()
  message(STATUS "the trace picture's Portuguese needs msgfmt (gettext; scripts/setup.sh package installs it): not made")
endif()

# --- thread-demos, the command for any program built with the kit (bash,
# with coreutils, grep and awk); what draws a find's pictures and page lies
# where it looks for them.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/thread-demos DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/step_picture.py ${PROJECT_SOURCE_DIR}/scripts/schedule_page.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/thread-demos)
# Its lines' set-up (gettext), which it sources, and the rule its pictures
# and pages keep for a file already there.
install(FILES ${PROJECT_SOURCE_DIR}/scripts/schedule_steps.py ${PROJECT_SOURCE_DIR}/scripts/words.sh
              ${PROJECT_SOURCE_DIR}/scripts/our_files.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/thread-demos)

# --- the Debian packages, split as Debian splits a library: the programs
# (thread-demos), the kernel layer named after its SONAME, and the kit to
# build against it (thread-demos-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs runtime development)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# cpack indents the lines after the first itself.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Win32 kernel calls on Linux for the thread demos and learners' programs
The shared library of the thread demos' Win32 layer: threads, waits,
critical sections and the runtime's calls by their Win32 names, with a
trace recorder and a controlled scheduler (replay, searches, stepping).")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "kit to build one's own program against the thread demos' Win32 layer
Headers (windows.h, process.h, conio.h), a CMake package (ThreadDemos,
target ThreadDemos::win32) and a pkg-config file (thread-demos-win32), so
that a program written for Windows threads builds unchanged on Linux and
runs under the demos' trace recorder and controlled scheduler.")
# The runtime package says which package holds its SONAME, for the
# packages built against it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs through dpkg's trigger, once for all the libraries
# installed. cpack writes postinst and postrm scripts calling ldconfig
# unless the list names scripts of those names; naming two that do not exist
# (it says "missing file" and packs none) leaves the package without
# maintainer scripts, as Debian's policy for libraries wants.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${packaging}/debian/runtime/triggers ${packaging}/debian/runtime/no-script/postinst
    ${packaging}/debian/runtime/no-script/postrm)
set(CPACK_PACKAGE_NAME ${DEMOS_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DEMOS_PACKAGE_MAINTAINER})
# Each package's description starts with a summary line of its own: with
# CPACK_PACKAGE_DESCRIPTION_SUMMARY set, cpack would put the programs'
# summary on top of the library's and the kit's as well.
file(READ ${packaging}/debian/description programs_description)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "small programs that make the coordination of threads visible\n${programs_description}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # thread-demos_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${DEMOS_HOMEPAGE})
# The dependencies are what dpkg-shlibdeps finds the programs and libraries
# linked against; our own libraries it finds in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The trace picture command is a Python script; without matplotlib it says
# what to install. thread-demos reads its lines from the catalogues with
# gettext and envsubst.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "python3, gettext-base")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS python3-matplotlib)
# The kit's build line and its .pc file want the pkg-config command: pkgconf
# gives it, and pkg-config is its older name.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "pkgconf | pkg-config")
# The programs link the kernel layer of the runtime package, which is not
# installed while packing: cpack_options.cmake.in lets dpkg-shlibdeps find it
# in that package's files; the dependency on it comes from the component's.
set(CPACK_STRIP_FILES ON)
# The package's folders belong to root, as dpkg expects whoever builds it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
# Every file in the package carries the changelog entry's date, not the time
# of the build, as Debian builds: the same tree gives the same bytes. A
# SOURCE_DATE_EPOCH the caller set wins.
execute_process(COMMAND date -u -d "${newestDate}" +%s OUTPUT_VARIABLE DEMOS_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${packaging}/cpack_options.cmake.in ${generated}/cpack_options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${generated}/cpack_options.cmake)
include(CPack)
