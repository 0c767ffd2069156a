# The phone camera gateway over real TLS and WebSockets on loopback, headless
# Chromium as the phone, and ovira-devices cert/gateway run as processes.
ovira_test(mobile LIBS ovira_devices OWN_MAIN)
if(TARGET test_mobile AND TARGET ovira-devices)
  target_compile_definitions(test_mobile PRIVATE OVIRA_DEVICES_BIN="$<TARGET_FILE:ovira-devices>")
  add_dependencies(test_mobile ovira-devices)
  # QR pictures are decoded back with OpenCV's WeChat reader (no model files needed).
  target_link_libraries(test_mobile PRIVATE opencv_wechat_qrcode)
endif()

# Headless Chromium as the phone, against ovira-devices gateway: one
# end-to-end case, bounded in time.
ovira_test(mobile_phone DIR mobile/phone LIBS ovira_devices LABEL e2e TIMEOUT 240)
if(TARGET test_mobile_phone AND TARGET ovira-devices)
  target_compile_definitions(test_mobile_phone PRIVATE
    OVIRA_DEVICES_BIN="$<TARGET_FILE:ovira-devices>")
  add_dependencies(test_mobile_phone ovira-devices)
  target_link_libraries(test_mobile_phone PRIVATE opencv_wechat_qrcode)
endif()

# A stranger floods the gateway (a Python process over loopback TLS) while
# headless Chromium pairs as the phone: memory, file handles, /health time.
ovira_test(mobile_flood DIR mobile/flood LIBS ovira_devices LABEL e2e OWN_MAIN TIMEOUT 300)
