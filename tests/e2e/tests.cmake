# The real window driven from outside through the accessibility tree, under
# its own X server and D-Bus session (no display needed).
if(TARGET ovira-exam-server)
  find_program(DBUS_RUN_SESSION dbus-run-session)
  if(DBUS_RUN_SESSION)
    add_test(NAME e2e_window
      COMMAND "${DBUS_RUN_SESSION}" -- /usr/bin/python3
              "${CMAKE_CURRENT_LIST_DIR}/window_e2e.py"
              --ovira "$<TARGET_FILE:ovira>"
              --server "$<TARGET_FILE:ovira-exam-server>"
              --assets "${CMAKE_SOURCE_DIR}/src/app/ui/assets"
              --models "${CMAKE_SOURCE_DIR}/models"
              --out "${CMAKE_BINARY_DIR}/screenshots")
    # Two of these at once lose each other's clients on the accessibility
    # bus (its address is kept under the shared runtime folder): one at a time.
    set_tests_properties(e2e_window PROPERTIES LABELS e2e TIMEOUT 600
                         RESOURCE_LOCK accessibility_bus)
    # Ordinary use of the exam (its own dialogs) is not leaving it; another
    # program taking the focus is.
    add_test(NAME e2e_focus
      COMMAND "${DBUS_RUN_SESSION}" -- /usr/bin/python3
              "${CMAKE_CURRENT_LIST_DIR}/focus_e2e.py"
              --ovira "$<TARGET_FILE:ovira>"
              --server "$<TARGET_FILE:ovira-exam-server>"
              --assets "${CMAKE_SOURCE_DIR}/src/app/ui/assets"
              --models "${CMAKE_SOURCE_DIR}/models"
              --out "${CMAKE_BINARY_DIR}/screenshots")
    set_tests_properties(e2e_focus PROPERTIES LABELS e2e TIMEOUT 600
                         RESOURCE_LOCK accessibility_bus)
  endif()
endif()
