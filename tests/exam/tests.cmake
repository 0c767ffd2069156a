ovira_test(exam LIBS ovira_domain)
# The runtime half (store, server client) lives one folder down.
include("${CMAKE_CURRENT_LIST_DIR}/runtime/tests.cmake")
