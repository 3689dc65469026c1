# Runs a short shop day (20:38:30 to 20:43:30, the warning inside) and checks that it passed and that
# its report and plots were written. The board powers on at 23:59:50, so the clock turns from 23 h
# to 0 h before the date is typed: the day's times must still begin on its first day.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${SIM} --shop-day 7 --duration 5m --shop-start "2018-12-21 20:38:30"
                        --rtc "2018-12-20 23:59:50" --shop-report ${OUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(READ ${OUT}/report.md report)
  message(FATAL_ERROR "the shop day failed (${status}):\n${report}")
endif()
foreach(f report.md timeline.txt console.txt registers_open.png customers_waiting.png service_times.png)
  if(NOT EXISTS ${OUT}/${f})
    message(FATAL_ERROR "the shop day wrote no ${f}")
  endif()
endforeach()
file(READ ${OUT}/report.md report)
if(NOT report MATCHES "closing-time warnings \\| 1 due \\(20:40\\) \\| 1 at 20:40:0")
  message(FATAL_ERROR "the warning at 20:40 is not in the report:\n${report}")
endif()
if(NOT report MATCHES " [1-9][0-9]* while the closing-time warning played")
  message(FATAL_ERROR "no key was pressed while the warning played:\n${report}")
endif()
