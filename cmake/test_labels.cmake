# Labels of the tests, kept in the tests' own sources. A line
#   // test-labels: FILTER LABEL...
# in a test source gives the tests that the GoogleTest filter FILTER names
# (FullDisk.*, Busy.TwoSplitsAtOnce*) those labels; a test is named by one
# such line at most. The labels say what a test needs:
#   serial    to run alone, with a longer deadline: it mounts file systems,
#             moves hundreds of megabytes, or depends on its own timing
#   root      root's rights (mounts, another user's files); it skips itself
#             without them
#   terminal  tmux, to run the program in a real terminal
# Every test of a target also carries the target's own label: unit for the
# in-process tests, program for those that run the built program.

set(CLEAVE_TEST_LABELS serial root terminal)

# Adds the tests of target to CTest, each with its labels and deadline.
function(cleave_discover_tests target target_label)
  get_target_property(sources ${target} SOURCES)
  set(keys "")
  set(labelled "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "_test\\.cc$")
      continue()
    endif()
    # A change to a source's labels reconfigures, as a new file would.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} lines REGEX "^// test-labels: ")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^// test-labels: +" "" line "${line}")
      string(REGEX REPLACE " +" ";" words "${line}")
      list(POP_FRONT words filter)
      foreach(word IN LISTS words)
        if(NOT word IN_LIST CLEAVE_TEST_LABELS)
          message(FATAL_ERROR "${source}: unknown test label '${word}' (known: ${CLEAVE_TEST_LABELS})")
        endif()
      endforeach()
      list(SORT words)
      string(JOIN "-" key ${words})
      list(APPEND keys ${key})
      list(APPEND filters_${key} ${filter})
      list(APPEND labelled ${filter})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES keys)

  # Every test has a deadline, so a hang fails the run instead of stalling
  # it. The tests' own waits for a large run end after 120 s; the deadline
  # is beyond that, so a test reports what it waited for before it is killed.
  set(groups rest ${keys})
  foreach(key IN LISTS groups)
    set(properties TIMEOUT 180)
    if(key STREQUAL "rest")
      set(labels ${target_label})
      string(JOIN ":" filter ${labelled})
      if(filter)
        set(filter "-${filter}")
      endif()
    else()
      string(REPLACE "-" ";" labels "${key}")
      string(JOIN ":" filter ${filters_${key}})
      if("serial" IN_LIST labels)
        set(properties TIMEOUT 300 RUN_SERIAL TRUE)
      endif()
      list(PREPEND labels ${target_label})
    endif()
    set(list_name ${target}_${key})
    string(REPLACE "-" "_" list_name "${list_name}")
    if(filter)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "${filter}" TEST_LIST ${list_name}
                           PROPERTIES ${properties})
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_LIST ${list_name} PROPERTIES ${properties})
    endif()
    # A list of labels cannot pass through gtest_discover_tests' PROPERTIES,
    # which flattens it: they are set once the tests are known.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${list_name}_labels.cmake)
    file(WRITE ${label_file}
         "if(${list_name})\n  set_tests_properties(\${${list_name}} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endforeach()
endfunction()
