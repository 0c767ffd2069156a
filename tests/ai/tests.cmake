ovira_test(ai LIBS ovira_devices LABEL unit)
# The replay tool is exercised as a real process.
if(TARGET test_ai AND TARGET ovira-vision)
  target_compile_definitions(test_ai PRIVATE OVIRA_VISION_BIN="$<TARGET_FILE:ovira-vision>")
  add_dependencies(test_ai ovira-vision)
endif()
