ovira_test(api LIBS ovira_io)
