ovira_test(questions LIBS ovira_io Qt6::Widgets OWN_MAIN)
