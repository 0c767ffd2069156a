# The packaging's files, checked on the test build (label package; cheap: no
# release build), and the packages themselves: package.debs packs the release
# build (scripts/run-tests.sh builds it first), checks the packages with
# lintian and installs, runs, upgrades and removes them in a throw-away root.
set(check "${CMAKE_CURRENT_LIST_DIR}/check_package_files.sh")
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(APPSTREAMCLI appstreamcli)
find_program(SYSTEMD_ANALYZE systemd-analyze)
find_program(HELP2MAN help2man)
set(missing)
foreach(tool DESKTOP_FILE_VALIDATE APPSTREAMCLI SYSTEMD_ANALYZE HELP2MAN)
  if(NOT ${tool})
    list(APPEND missing ${tool})
  endif()
endforeach()
if(missing)
  message(WARNING "packaging checks need ${missing} (scripts/install-deps.sh); not registered")
  return()
endif()

add_test(NAME package.desktop_entry COMMAND sh "${check}" desktop "${CMAKE_SOURCE_DIR}")
add_test(NAME package.metainfo
         COMMAND sh "${check}" metainfo "${CMAKE_SOURCE_DIR}" "${PROJECT_VERSION}")
add_test(NAME package.maintainer_scripts COMMAND sh "${check}" scripts "${CMAKE_SOURCE_DIR}")
set(package_tests package.desktop_entry package.metainfo package.maintainer_scripts)

get_property(manpage_programs GLOBAL PROPERTY OVIRA_CLIENT_PROGRAMS)
set(manpage_args)
foreach(program IN LISTS manpage_programs)
  list(APPEND manpage_args "${program}=$<TARGET_FILE:${program}>")
endforeach()
list(APPEND manpage_args "ovira-fetch-models=${CMAKE_BINARY_DIR}/packaging/ovira-fetch-models")
if(TARGET ovira-exam-server)
  list(APPEND manpage_args "ovira-exam-server=$<TARGET_FILE:ovira-exam-server>")
  add_test(NAME package.server_unit
           COMMAND sh "${check}" unit "${CMAKE_BINARY_DIR}/packaging/ovira-exam-server.service"
                   "$<TARGET_FILE:ovira-exam-server>")
  list(APPEND package_tests package.server_unit)
endif()
add_test(NAME package.manpages
         COMMAND sh "${check}" manpages "${CMAKE_SOURCE_DIR}" "${PROJECT_VERSION}" ${manpage_args})
list(APPEND package_tests package.manpages)
set_tests_properties(${package_tests} PROPERTIES LABELS package TIMEOUT 120
                     ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

if(EXISTS "${CMAKE_SOURCE_DIR}/scripts/package.sh")
  # Alone: it installs the packages and starts the installed client and
  # server, which the other tests' load would slow past their bounds. Long
  # bound: without a release build from scripts/run-tests.sh it builds one.
  add_test(NAME package.debs COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/package.sh" --no-setup
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  set_tests_properties(package.debs PROPERTIES LABELS package RUN_SERIAL TRUE TIMEOUT 3600)
endif()
