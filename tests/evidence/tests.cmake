# Evidence capture (devices layer): real clips, snapshots and upload copies
# in temporary folders, read back with OpenCV.
ovira_test(evidence/capture LIBS ovira_devices)
