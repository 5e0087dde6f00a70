# The test programs, each of one file of cases in this folder: built by
# the harness's project (harness/), and registered by each build
# (CMakeLists.txt) against that build's programs.
set(TEST_PROGRAMS receiver_test sender_test pair_test random_test fault_test lock_test
    damage_test sharers_test stalled_mount_test stdio_test memcheck_test private_dev_test
    socat_test calls_test expected_lines_test pid_namespace_test)
# The readers' fuzz targets, each of fuzz/NAME_fuzz.cpp and its seeds in
# fuzz/corpus/NAME: fuzzed in the clang++ build (fuzz/), and run over their
# seeds in every build, by the harness's seeds_NAME.
set(FUZZ_TARGETS lock_pid stat_tty stat_start locks_line consoles_line fdinfo name_filter field_escape)
