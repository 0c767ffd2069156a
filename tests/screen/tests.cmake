# The add-on report channel on real byte streams.
ovira_test(screen LIBS ovira_devices)
