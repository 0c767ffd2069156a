ovira_test(identity LIBS ovira_devices LABEL unit)
if(TARGET test_identity)
  target_compile_definitions(test_identity PRIVATE OVIRA_MODELS_DIR="${CMAKE_SOURCE_DIR}/models")
endif()
