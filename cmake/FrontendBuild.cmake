# Runs the front-end build when frontend/dist is missing or older than its
# sources, so the embedded page always matches the sources. A failure stops
# the build: a missing page is never skipped.
#   cmake -DFRONTEND_DIR=... -DSTAMP=... -P FrontendBuild.cmake
if(NOT EXISTS "${FRONTEND_DIR}/package.json")
  message(FATAL_ERROR "front end: ${FRONTEND_DIR}/package.json is missing")
endif()
find_program(NPM npm REQUIRED)

# Install exactly what the lock file names whenever it changed since the last
# install (the same stamp scripts/install-deps.sh keeps).
set(lock "${FRONTEND_DIR}/package-lock.json")
set(lock_stamp "${FRONTEND_DIR}/node_modules/.marlune-lock")
set(install FALSE)
if(NOT EXISTS "${lock_stamp}")
  set(install TRUE)
else()
  file(SHA256 "${lock}" lock_hash)
  file(SHA256 "${lock_stamp}" stamp_hash)
  if(NOT lock_hash STREQUAL stamp_hash)
    set(install TRUE)
  endif()
endif()
if(install)
  message(STATUS "front end: installing packages (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "front end: npm ci failed (${rc})")
  endif()
  configure_file("${lock}" "${lock_stamp}" COPYONLY)
endif()

set(dist_index "${FRONTEND_DIR}/dist/index.html")
set(rebuild FALSE)
if(NOT EXISTS "${dist_index}")
  set(rebuild TRUE)
else()
  file(GLOB_RECURSE sources LIST_DIRECTORIES FALSE
    "${FRONTEND_DIR}/src/*" "${FRONTEND_DIR}/public/*")
  file(GLOB top LIST_DIRECTORIES FALSE
    "${FRONTEND_DIR}/index.html" "${FRONTEND_DIR}/package.json" "${FRONTEND_DIR}/package-lock.json"
    "${FRONTEND_DIR}/*.config.*" "${FRONTEND_DIR}/tsconfig*.json")
  foreach(f IN LISTS sources top)
    if("${f}" IS_NEWER_THAN "${dist_index}")
      set(rebuild TRUE)
      break()
    endif()
  endforeach()
endif()

if(rebuild)
  message(STATUS "front end: building (npm run build)")
  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "front end: npm run build failed (${rc})")
  endif()
  if(NOT EXISTS "${dist_index}")
    message(FATAL_ERROR "front end: the build left no ${dist_index}")
  endif()
  file(TOUCH "${dist_index}")
endif()

if(rebuild OR NOT EXISTS "${STAMP}" OR NOT "${STAMP}" IS_NEWER_THAN "${dist_index}")
  file(TOUCH "${STAMP}")
endif()
