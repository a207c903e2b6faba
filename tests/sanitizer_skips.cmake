# Read by CTest after the discovered tests: the tests that scripts/sanitize.sh leaves out, by
# label, each with the reason. sanitize_thread_skip: not under ThreadSanitizer; sanitize_address_skip:
# not under AddressSanitizer with UndefinedBehaviorSanitizer. LABELS replaces the test's labels: keep
# its program's (core or linux).

# 600 process starts whose rows the test polls and parses every 20 ms while the images are hashed:
# under ThreadSanitizer this takes more than 15 minutes. The process sources' threads still run
# under it in the other ProcessSourcesLive and ProcessConnectorLive tests.
set_tests_properties(ProcessSourcesLive.EveryExecOfAStormWithHostileArgumentsHasBothRowsComplete
                     PROPERTIES LABELS "linux;sanitize_thread_skip")

# Timing, not a race: the creation handler takes the image from /proc/PID/exe, as the creation
# event's rules say, and setpriv execs /bin/true within milliseconds. Slowed down by
# ThreadSanitizer, the handler runs after that second exec and names /usr/bin/true for both rows.
set_tests_properties(ProcessSourcesLive.AProcessThatChangesItsUidIsReportedWithTheUserOfEachExec
                     PROPERTIES LABELS "linux;sanitize_thread_skip")
