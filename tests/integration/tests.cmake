# Tests against real peers over loopback: the reference examination server
# is started by the tests themselves, so they need its binary.
if(TARGET ovira-exam-server)
  ovira_test(integration_exam LIBS ovira_io DIR integration/exam LABEL integration TIMEOUT 600)
  target_compile_definitions(test_integration_exam
    PRIVATE OVIRA_EXAM_SERVER="$<TARGET_FILE:ovira-exam-server>")
  add_dependencies(test_integration_exam ovira-exam-server)
endif()
