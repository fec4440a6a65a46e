# Benchmarks: built with the rest, run by hand, never registered with CTest.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(bench_summaries ${CMAKE_SOURCE_DIR}/bench/summaries_bench.cpp)
  target_compile_options(bench_summaries PRIVATE ${QUILLERY_WARNINGS})
  target_link_libraries(bench_summaries PRIVATE quillery_lib benchmark::benchmark)

  # Paging through a folder of 10,000 messages on the Dovecot fixture:
  # run it with bench/run-paging (starts the fixture).
  add_executable(bench_paging ${CMAKE_SOURCE_DIR}/bench/paging_bench.cpp)
  target_compile_options(bench_paging PRIVATE ${QUILLERY_WARNINGS})
  target_link_libraries(bench_paging PRIVATE quillery_test_support benchmark::benchmark)

  # Paging through a POP3 inbox of 2,000 messages on the Dovecot fixture:
  # run it with bench/run-pop3-paging (starts the fixture).
  add_executable(bench_pop3_paging ${CMAKE_SOURCE_DIR}/bench/pop3_paging_bench.cpp)
  target_compile_options(bench_pop3_paging PRIVATE ${QUILLERY_WARNINGS})
  target_link_libraries(bench_pop3_paging PRIVATE quillery_test_support benchmark::benchmark)

  # Opening a message for the reader against Gumbo's bare parse of its HTML.
  add_executable(bench_reader ${CMAKE_SOURCE_DIR}/bench/reader_bench.cpp)
  target_compile_options(bench_reader PRIVATE ${QUILLERY_WARNINGS})
  target_link_libraries(bench_reader PRIVATE quillery_lib PkgConfig::GUMBO benchmark::benchmark)
else()
  message(STATUS "Google Benchmark not found: bench_summaries is not built")
endif()

# The three below each time a whole command through the dispatcher against a Python
# baseline (bench/baseline.py, Debian's /usr/bin/python3 and its standard library)
# that uses none of the program's code, in interleaved rounds; each is run with its
# bench/run-* script, which starts the fixtures.

# Opening a 50 MB message through open_message on the Dovecot fixture, against a
# plain TLS UID FETCH of the same bytes on a kept and on a new connection, with peak
# memory: run it with bench/run-open.
add_executable(bench_open ${CMAKE_SOURCE_DIR}/bench/open_bench.cpp)
target_compile_options(bench_open PRIVATE ${QUILLERY_WARNINGS})
target_compile_definitions(bench_open PRIVATE QUILLERY_BENCH_DIR="${CMAKE_SOURCE_DIR}/bench")
target_link_libraries(bench_open PRIVATE quillery_test_support)

# The send command of a draft with a 10 MB attachment (the SMTP fixture, the copy in
# Sent on Dovecot), against Python's smtplib sending the same bytes plus an APPEND
# of them to Sent: run it with bench/run-send.
add_executable(bench_send ${CMAKE_SOURCE_DIR}/bench/send_bench.cpp)
target_compile_options(bench_send PRIVATE ${QUILLERY_WARNINGS})
target_compile_definitions(bench_send PRIVATE QUILLERY_BENCH_DIR="${CMAKE_SOURCE_DIR}/bench")
target_link_libraries(bench_send PRIVATE quillery_test_support)

# Save all of a 2.8 MB message's 300 attachments as the page does it (the open, then
# one save_attachment call each), against Python fetching the message and writing
# the 300 decoded parts; and the open of a message of 70,000 parts: run it with
# bench/run-attachments.
add_executable(bench_attachments ${CMAKE_SOURCE_DIR}/bench/attachments_bench.cpp)
target_compile_options(bench_attachments PRIVATE ${QUILLERY_WARNINGS})
target_compile_definitions(bench_attachments PRIVATE QUILLERY_BENCH_DIR="${CMAKE_SOURCE_DIR}/bench")
target_link_libraries(bench_attachments PRIVATE quillery_test_support)
