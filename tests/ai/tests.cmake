ovira_test(ai LIBS ovira_devices LABEL unit)
