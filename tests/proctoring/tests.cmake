ovira_test(proctoring LIBS ovira_domain)
# Live proctoring (devices layer): the orchestrator on a virtual clock with a
# recorded camera, real detectors, real evidence files and a real store.
ovira_test(proctoring/live LIBS ovira_devices)
if(TARGET test_proctoring_live AND TARGET ovira-proctor)
  target_compile_definitions(test_proctoring_live PRIVATE
    OVIRA_PROCTOR_BIN="$<TARGET_FILE:ovira-proctor>")
  add_dependencies(test_proctoring_live ovira-proctor)
endif()
