# The phone camera gateway over real TLS and WebSockets on loopback, headless
# Chromium as the phone, and ovira-devices cert/gateway run as processes.
ovira_test(mobile LIBS ovira_devices OWN_MAIN)
if(TARGET test_mobile AND TARGET ovira-devices)
  target_compile_definitions(test_mobile PRIVATE OVIRA_DEVICES_BIN="$<TARGET_FILE:ovira-devices>")
  add_dependencies(test_mobile ovira-devices)
  # QR pictures are decoded back with OpenCV's WeChat reader (no model files needed).
  target_link_libraries(test_mobile PRIVATE opencv_wechat_qrcode)
endif()
