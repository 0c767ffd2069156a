# The microphone analysis on real speech made with espeak-ng and sox, the
# capture path without a sound device, and ovira-devices audio as a process.
ovira_test(audio LIBS ovira_devices)
if(TARGET test_audio AND TARGET ovira-devices)
  target_compile_definitions(test_audio PRIVATE OVIRA_DEVICES_BIN="$<TARGET_FILE:ovira-devices>")
  add_dependencies(test_audio ovira-devices)
endif()
