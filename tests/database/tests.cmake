ovira_test(database LIBS ovira_io)

# The child process of the crash test: saves answers and heartbeats in a loop
# until it is killed.
add_executable(store_crash_writer "${OVIRA_TESTS_DIR}/database/child/crash_writer.cpp")
target_compile_options(store_crash_writer PRIVATE ${OVIRA_WARNINGS})
target_link_libraries(store_crash_writer PRIVATE ovira_io)
add_dependencies(test_database store_crash_writer)
target_compile_definitions(test_database PRIVATE
  STORE_CRASH_WRITER="$<TARGET_FILE:store_crash_writer>")
