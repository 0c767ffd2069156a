ovira_test(net LIBS ovira_io OWN_MAIN)
