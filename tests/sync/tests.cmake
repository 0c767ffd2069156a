ovira_test(sync LIBS ovira_io OWN_MAIN)
