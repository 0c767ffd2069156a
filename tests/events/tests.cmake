ovira_test(events LIBS ovira_domain)
