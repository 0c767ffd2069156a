# Tests against real peers over loopback: the reference examination server
# is started by the tests themselves, so they need its binary.
if(TARGET ovira-exam-server)
  ovira_test(integration_exam LIBS ovira_io DIR integration/exam LABEL integration TIMEOUT 600
             MARIADB)
  target_compile_definitions(test_integration_exam
    PRIVATE OVIRA_EXAM_SERVER="$<TARGET_FILE:ovira-exam-server>")
  # The server's test fixture (the MariaDB runs), and the server's database
  # access to read what it stored.
  target_include_directories(test_integration_exam PRIVATE "${CMAKE_SOURCE_DIR}/server/tests")
  target_link_libraries(test_integration_exam PRIVATE ovira_exam_server_core)
  add_dependencies(test_integration_exam ovira-exam-server ovira-test-mariadb)
endif()

# Evidence upload against the server's signed-link storage, and the
# ovira-upload tool run as a separate process.
if(TARGET ovira-exam-server AND TARGET ovira-upload)
  ovira_test(integration_evidence LIBS ovira_io DIR integration/evidence LABEL integration
             TIMEOUT 600 MARIADB)
  target_compile_definitions(test_integration_evidence PRIVATE
    OVIRA_EXAM_SERVER="$<TARGET_FILE:ovira-exam-server>"
    OVIRA_UPLOAD_TOOL="$<TARGET_FILE:ovira-upload>")
  # The server's own test fixture starts the server process.
  target_include_directories(test_integration_evidence PRIVATE "${CMAKE_SOURCE_DIR}/server/tests")
  target_link_libraries(test_integration_evidence PRIVATE ovira_exam_server_core)
  add_dependencies(test_integration_evidence ovira-exam-server ovira-upload ovira-test-mariadb)
endif()

# The identity check's upload package posted to the server, with real OCR
# and the real face recogniser.
if(TARGET ovira-exam-server)
  ovira_test(integration_identity LIBS ovira_devices DIR integration/identity LABEL integration
             TIMEOUT 600 MARIADB)
  target_compile_definitions(test_integration_identity PRIVATE
    OVIRA_EXAM_SERVER="$<TARGET_FILE:ovira-exam-server>"
    OVIRA_MODELS_DIR="${CMAKE_SOURCE_DIR}/models")
  target_include_directories(test_integration_identity PRIVATE "${CMAKE_SOURCE_DIR}/server/tests")
  target_link_libraries(test_integration_identity PRIVATE ovira_exam_server_core)
  add_dependencies(test_integration_identity ovira-exam-server ovira-test-mariadb)
endif()

# A recorded exam replayed through live proctoring into the server, in
# process and through the ovira-proctor tool.
if(TARGET ovira-exam-server AND TARGET ovira-proctor)
  ovira_test(integration_proctoring LIBS ovira_devices DIR integration/proctoring
             LABEL integration TIMEOUT 600)
  target_compile_definitions(test_integration_proctoring PRIVATE
    OVIRA_EXAM_SERVER="$<TARGET_FILE:ovira-exam-server>"
    OVIRA_PROCTOR_BIN="$<TARGET_FILE:ovira-proctor>")
  target_include_directories(test_integration_proctoring PRIVATE "${CMAKE_SOURCE_DIR}/server/tests")
  target_link_libraries(test_integration_proctoring PRIVATE ovira_exam_server_core)
  add_dependencies(test_integration_proctoring ovira-exam-server ovira-proctor)
endif()
