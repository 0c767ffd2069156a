ovira_test(security LIBS ovira_base)
