# The window's screens in process, under the offscreen platform, against the
# reference examination server started by the fixture. Each screen saves a
# screenshot under <build>/screenshots for a person to look at.
if(TARGET ovira-exam-server)
  ovira_test(ui_window LIBS ovira_ui Qt6::Test DIR ui/window LABEL ui OWN_MAIN TIMEOUT 600)
  target_compile_definitions(test_ui_window
    PRIVATE OVIRA_EXAM_SERVER="$<TARGET_FILE:ovira-exam-server>")
  add_dependencies(test_ui_window ovira-exam-server)
endif()
