# Builds the interface (ui/) into ui/dist: `npm ci` when node_modules is missing or older than the
# lockfile, then `npm run build`. Run by the build when the output is missing or older than a source.
#   cmake -DUI_DIR=... -DNPM=... -P BuildUi.cmake
if(NOT NPM)
  message(FATAL_ERROR "npm was not found: install Node.js 18 or newer with npm (scripts/install-deps.sh)")
endif()
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "Installing the interface's packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the interface's build (npm run build) failed in ${UI_DIR}")
endif()
# Vite rewrites every file; touch the page skeleton last so it is newer than every input.
file(TOUCH ${UI_DIR}/dist/index.html)
