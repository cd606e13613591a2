# Included by cpack for each generator. For the .deb: the Depends field, from
# dpkg-shlibdeps over the installed binaries (CPACK_ZELM_BINARIES_FILE, one
# path a line), as CPack's own scan would give it but without the ldconfig
# calls that scan adds for the window module.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(STRINGS "${CPACK_ZELM_BINARIES_FILE}" binaries)
  set(args)
  foreach(binary IN LISTS binaries)
    list(APPEND args "-e${binary}")
  endforeach()
  # dpkg-shlibdeps wants to run in a source tree: an empty debian/control
  # is enough.
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/debian")
  file(TOUCH "${work}/debian/control")
  execute_process(COMMAND dpkg-shlibdeps -O ${args}
                  WORKING_DIRECTORY "${work}"
                  OUTPUT_VARIABLE substvars
                  ERROR_VARIABLE warnings
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed (${status}): ${warnings}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
