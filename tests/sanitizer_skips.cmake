# Read by CTest after the discovered tests: the tests that scripts/sanitize.sh leaves out, by
# label, each with the reason. sanitize_thread_skip: not under ThreadSanitizer; sanitize_address_skip:
# not under AddressSanitizer with UndefinedBehaviorSanitizer.

# 600 process starts whose rows the test polls and parses every 20 ms while the images are hashed:
# under ThreadSanitizer this takes more than 15 minutes. The process sources' threads still run
# under it in the other ProcessSourcesLive and ProcessConnectorLive tests.
set_tests_properties(ProcessSourcesLive.EveryExecOfAStormWithHostileArgumentsHasBothRowsComplete
                     PROPERTIES LABELS sanitize_thread_skip)
