set(test_labels criu)
