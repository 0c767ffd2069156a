ovira_test(exam LIBS ovira_domain)
