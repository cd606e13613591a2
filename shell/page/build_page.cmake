# Builds the page in ui/ into OUT_DIR, then touches STAMP.
#   cmake -DUI_DIR=... -DOUT_DIR=... -DSTAMP=... -P build_page.cmake
# `npm ci` runs only when ui/node_modules is missing or older than the lock
# file (npm records the installed tree in node_modules/.package-lock.json).
set(installed "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "page: npm ci")
  execute_process(COMMAND npm ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed (${rc})")
  endif()
endif()
# The page goes into the build tree, not ui/dist: the page's own developers
# build there at the same time.
execute_process(COMMAND npm run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page: npm run build failed (${rc})")
endif()
file(TOUCH "${STAMP}")
