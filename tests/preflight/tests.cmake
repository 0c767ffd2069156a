ovira_test(preflight LIBS ovira_io)
