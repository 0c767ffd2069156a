# The window's screens in process, under the offscreen platform, against the
# reference examination server started by the fixture. Each screen saves a
# screenshot under <build>/screenshots for a person to look at.
if(TARGET ovira-exam-server)
  ovira_test(ui_window LIBS ovira_ui Qt6::Test DIR ui/window LABEL ui OWN_MAIN TIMEOUT 600)
  target_compile_definitions(test_ui_window
    PRIVATE OVIRA_EXAM_SERVER="$<TARGET_FILE:ovira-exam-server>")
  add_dependencies(test_ui_window ovira-exam-server)
  # The in-exam face checks run on the real face models when they are fetched.
  set_source_files_properties(ui/window/supervised_flow_test.cpp TARGET_DIRECTORY test_ui_window
    PROPERTIES COMPILE_DEFINITIONS OVIRA_MODELS_DIR="${CMAKE_SOURCE_DIR}/models")
endif()
