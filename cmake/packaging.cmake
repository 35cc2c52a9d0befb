# The packages that `cpack` makes from the release build: a .tar.gz of the
# whole install, and two .debs split as Debian splits such a project, the
# tools (matcalc-tools, section math) and the library for developers
# (libnodrel-dev, section libdevel), each with its copyright and changelog.
set(MATCALC_PACKAGE_MAINTAINER "matcalc developers <matcalc@example.org>"
    CACHE STRING "The packages' maintainer, \"Name <address>\"")
# The project packages itself, so its packages are native ones: the version
# is the project's, with no Debian revision, and the changelog is the
# package's own (changelog.gz).
set(MATCALC_DEBIAN_VERSION ${PROJECT_VERSION})

# Each .deb's documents: the machine-readable copyright and the changelog,
# compressed as Debian keeps it. They belong to the packages alone, in
# components of their own that no plain install (nor a distribution's own
# packaging, which writes its own) lays out: each .deb is made of a group
# of two components, its files and its Debian documents.
find_program(GZIP gzip)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
if(GZIP)
  add_custom_command(OUTPUT ${changelog}.gz COMMAND sh -c "'${GZIP}' -9n -c '${changelog}' > '${changelog}.gz'"
                     DEPENDS ${changelog} VERBATIM)
  add_custom_target(changelog_compressed ALL DEPENDS ${changelog}.gz)
  set(changelog ${changelog}.gz)
endif()
foreach(component tools dev)
  if(component STREQUAL "tools")
    set(package matcalc-tools)
  else()
    set(package libnodrel-dev)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}_debian EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME matcalc-tools)
set(CPACK_PACKAGE_VENDOR "matcalc developers")
set(CPACK_PACKAGE_CONTACT "${MATCALC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each .deb has its own synopsis, the first line of its description; cpack
# puts a summary of its own in front of that unless the summary is left at
# cpack's default, which it is here.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The .debs install under /usr, with the library in the multiarch directory
# that GNUInstallDirs gives that prefix: they come from a build for it (the
# packages preset). The .tar.gz holds the tree itself, from any build.
set(CPACK_GENERATOR TGZ)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  list(APPEND CPACK_GENERATOR DEB)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_per_generator.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF) # the .tar.gz holds everything, at the top
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools tools_debian dev dev_debian)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MATCALC_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME matcalc-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION math)
# The first line is the synopsis; cpack indents the rest and marks its empty
# lines as Debian wants. The same texts make packaging/debian's control.
file(READ ${PROJECT_SOURCE_DIR}/cmake/debian/matcalc-tools.description CPACK_DEBIAN_TOOLS_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_TOOLS_DESCRIPTION}" CPACK_DEBIAN_TOOLS_DESCRIPTION)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnodrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
file(READ ${PROJECT_SOURCE_DIR}/cmake/debian/libnodrel-dev.description CPACK_DEBIAN_DEV_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_DEV_DESCRIPTION}" CPACK_DEBIAN_DEV_DESCRIPTION)
include(CPack)
foreach(component tools dev)
  cpack_add_component_group(${component})
  cpack_add_component(${component} GROUP ${component})
  cpack_add_component(${component}_debian GROUP ${component})
endforeach()
