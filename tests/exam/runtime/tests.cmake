ovira_test(exam/runtime LIBS ovira_io DIR exam/runtime)
