# The camera on real captures: live GStreamer pipelines, video files made
# from Debian photos, Qt frames delivered from another thread, and the
# ovira-devices tool run as a process.
ovira_test(camera LIBS ovira_devices OWN_MAIN)
if(TARGET test_camera AND TARGET ovira-devices)
  target_compile_definitions(test_camera PRIVATE
    OVIRA_DEVICES_BIN="$<TARGET_FILE:ovira-devices>")
  add_dependencies(test_camera ovira-devices)
endif()
