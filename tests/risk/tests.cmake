ovira_test(risk LIBS ovira_domain)
