ovira_test(proctoring LIBS ovira_domain)
