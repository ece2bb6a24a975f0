# The threaded parts under load (tests/sanitizers/threads_test.cpp): an ordinary unit test of the
# suite, and the program scripts/tsan runs under ThreadSanitizer.
ivra_gtest(unit ${CMAKE_CURRENT_LIST_DIR}/../sanitizers/threads_test.cpp "ivra_qor_desktop_lib;ivra_default_config")
