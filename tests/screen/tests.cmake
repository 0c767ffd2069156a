# The add-on report channel on real byte streams, and the ovira-devices
# screen commands run as a process.
ovira_test(screen LIBS ovira_devices OWN_MAIN)
if(TARGET test_screen AND TARGET ovira-devices)
  target_compile_definitions(test_screen PRIVATE
    OVIRA_DEVICES_BIN="$<TARGET_FILE:ovira-devices>")
  add_dependencies(test_screen ovira-devices)
endif()
