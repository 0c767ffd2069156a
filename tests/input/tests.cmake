ovira_test(input LIBS ovira_domain)
