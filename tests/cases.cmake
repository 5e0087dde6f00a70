# The test programs, each of one file of cases in this folder: built by
# the harness's project (harness/), and registered by each build
# (CMakeLists.txt) against that build's programs.
set(TEST_PROGRAMS receiver_test sender_test pair_test random_test fault_test lock_test
    damage_test sharers_test stalled_mount_test stdio_test memcheck_test private_dev_test
    socat_test calls_test expected_lines_test)
