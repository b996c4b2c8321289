# Build information taken from git when the tree is configured: tag, last commit, working-tree
# status, branch and commit time. Without git (a tarball) the texts are "unknown" and the time
# is the configure time. SOURCE_DATE_EPOCH, when set, fixes the time.
#
# Also runs as a script, for tests:
#   cmake -DSOURCE_DIR=<tree> -DOUT=<header> -P cmake/build_info.cmake

# C string literal of a text: backslashes, quotes and line ends escaped.
function(_ombrino_c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(_ombrino_git out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${_OMBRINO_GIT} ${ARGN}
                  WORKING_DIRECTORY "${_OMBRINO_SRC}" OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets OMBRINO_GIT_{TAG,COMMIT_LOG,STATUS,BRANCH,COMMIT_TEXT}, OMBRINO_BUILD_EPOCH and
# OMBRINO_BUILD_TIME_TEXT in the caller's scope and writes them as C macros to header.
function(ombrino_build_info source_dir header)
  set(_OMBRINO_SRC "${source_dir}")
  find_program(_OMBRINO_GIT git)
  set(have_git FALSE)
  if(_OMBRINO_GIT)
    _ombrino_git(top rev-parse --show-toplevel)
    # Only the tree's own repository counts, not one that happens to hold the folder.
    if(top)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" src)
      if(top STREQUAL src)
        set(have_git TRUE)
      endif()
    endif()
  endif()

  set(TAG "unknown")
  set(COMMIT_LOG "unknown")
  set(STATUS "unknown")
  set(BRANCH "")
  set(COMMIT_TEXT "unknown")
  set(epoch "")
  if(have_git)
    _ombrino_git(TAG describe --tags --always)
    _ombrino_git(COMMIT_LOG log -1 --pretty=oneline)
    _ombrino_git(STATUS status --porcelain)
    _ombrino_git(BRANCH rev-parse --abbrev-ref HEAD)
    if(BRANCH STREQUAL "HEAD")  # detached, as in a CI checkout
      set(BRANCH "")
    endif()
    _ombrino_git(COMMIT_TEXT log -1 --abbrev=7 --format=%h-%cd --date=format-local:%y%m%d)
    _ombrino_git(epoch log -1 --format=%ct)
    foreach(v TAG COMMIT_LOG COMMIT_TEXT)
      if("${${v}}" STREQUAL "")
        set(${v} "unknown")
      endif()
    endforeach()
  endif()
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP epoch "%s" UTC)
  endif()
  # The text form of the same moment, in UTC.
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP time_text "%Y-%m-%d %H:%M:%S UTC" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")

  set(body "// Made by cmake/build_info.cmake when the tree is configured.\n#pragma once\n")
  foreach(v TAG COMMIT_LOG STATUS BRANCH COMMIT_TEXT)
    _ombrino_c_string(lit "${${v}}")
    string(APPEND body "#define OMBRINO_GIT_${v} ${lit}\n")
    set(OMBRINO_GIT_${v} "${${v}}" PARENT_SCOPE)
  endforeach()
  string(APPEND body "#define OMBRINO_GIT_BUILD_EPOCH \"${epoch}\"\n")
  string(APPEND body "#define OMBRINO_GIT_BUILD_TIME_TEXT \"${time_text}\"\n")
  # Replaced only when it changed, so an unchanged tree rebuilds nothing.
  file(WRITE "${header}.new" "${body}")
  configure_file("${header}.new" "${header}" COPYONLY)
  file(REMOVE "${header}.new")
  set(OMBRINO_BUILD_EPOCH "${epoch}" PARENT_SCOPE)
  set(OMBRINO_BUILD_TIME_TEXT "${time_text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  ombrino_build_info("${SOURCE_DIR}" "${OUT}")
endif()
