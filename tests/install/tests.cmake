# The install rules, run into a temporary prefix: what an installed program
# finds beside itself.
ovira_test(install LIBS ovira_devices LABEL integration)
target_compile_definitions(test_install PRIVATE
  OVIRA_BUILD_DIR="${CMAKE_BINARY_DIR}" OVIRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  OVIRA_CMAKE_COMMAND="${CMAKE_COMMAND}" OVIRA_INSTALL_SUBDIR="${OVIRA_INSTALL_SUBDIR}")
# `cmake --install` installs every target with install rules.
get_property(installed_programs GLOBAL PROPERTY OVIRA_CLIENT_PROGRAMS)
add_dependencies(test_install ${installed_programs})
if(TARGET ovira-exam-server)
  add_dependencies(test_install ovira-exam-server)
endif()
