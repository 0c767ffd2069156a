# Command-line tools, tested by running the real binaries on files.
ovira_test(tools LIBS ovira_base)
if(TARGET test_tools)
  target_compile_definitions(test_tools PRIVATE
    OVIRA_POLICY_BINARY="$<TARGET_FILE:ovira-policy>"
    OVIRA_TOOLS_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data")
  add_dependencies(test_tools ovira-policy)
endif()
