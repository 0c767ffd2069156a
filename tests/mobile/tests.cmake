# The phone camera gateway over real TLS and WebSockets on loopback, headless
# Chromium as the phone, and ovira-devices cert/gateway run as processes.
ovira_test(mobile LIBS ovira_devices OWN_MAIN)
if(TARGET test_mobile AND TARGET ovira-devices)
  target_compile_definitions(test_mobile PRIVATE OVIRA_DEVICES_BIN="$<TARGET_FILE:ovira-devices>")
  add_dependencies(test_mobile ovira-devices)
endif()
