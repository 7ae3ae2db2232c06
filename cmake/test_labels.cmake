# Labels of the tests, kept in the tests' own sources. A line
#   // test-labels: FILTER LABEL...
# in a test source gives the tests that the GoogleTest filter FILTER names
# (FullDisk.*, Busy.TwoSplitsAtOnce*) those labels. A test takes the labels
# of the first line that names it, in the order of the target's sources, so
# a line for one test can come before a line for its whole suite. The labels
# say what a test needs:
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
  set(filters "")  # of the lines so far, in order
  set(count 0)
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
      math(EXPR count "${count} + 1")
      set(filter_${count} "${filter}")
      set(labels_${count} ${words})
      list(APPEND filters "${filter}")
    endforeach()
  endforeach()

  # Every test has a deadline, so a hang fails the run instead of stalling
  # it. The tests' own waits for a large run end after 120 s; the deadline
  # is beyond that, so a test reports what it waited for before it is killed.
  set(earlier "")
  foreach(index RANGE 0 ${count})
    set(properties TIMEOUT 180)
    if(index EQUAL 0)  # the tests no line names
      set(labels ${target_label})
      string(JOIN ":" filter ${filters})
      if(filter)
        set(filter "*-${filter}")
      endif()
      set(list_name ${target}_unlabelled)
    else()
      set(labels ${target_label} ${labels_${index}})
      set(filter "${filter_${index}}")
      if(earlier)
        string(JOIN ":" excluded ${earlier})
        set(filter "${filter}-${excluded}")
      endif()
      list(APPEND earlier "${filter_${index}}")
      if("serial" IN_LIST labels)
        set(properties TIMEOUT 300 RUN_SERIAL TRUE)
      endif()
      set(list_name ${target}_labelled_${index})
    endif()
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
