# cmake -DINPUT=<file> -DOUTPUT=<file.gz> -DGZIP=<gzip> [-DSCDOC=<scdoc> -DEPOCH=<seconds>] -P compress.cmake
#
# Compresses INPUT as Debian wants documentation compressed (gzip -9n: no
# name, no time stamp in the header). With SCDOC, INPUT is a manual page's
# scdoc source, turned into roff first; EPOCH is the date the page shows.
if(SCDOC)
  set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_VARIABLE roff COMMAND_ERROR_IS_FATAL ANY)
  # scdoc asks for no hyphenation (.nh), but the man macros turn it back on
  # at .TH unless the HY register says otherwise; hyphens would split names
  # such as ravilo-worker-ui at line ends.
  string(REPLACE "\n.TH " "\n.nr HY 0\n.TH " roff "${roff}")
  file(WRITE ${OUTPUT}.roff "${roff}")
  set(INPUT ${OUTPUT}.roff)
endif()
execute_process(COMMAND ${GZIP} -9n -c ${INPUT} OUTPUT_FILE ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)
