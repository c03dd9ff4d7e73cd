# Writes the bash completion of the command from its --help output, so that
# the options it completes are always those the command takes.
#
#   cmake -DUVCFLAGS=<the built command> -DTEMPLATE=<uvcflags.bash.in>
#         -DOUTPUT=<file> -P generate.cmake
#
# The help lists its options between "Options:" and the next blank line,
# each on a line of its own that starts "  -X, --name" or "      --name",
# followed by "=ARG", "[=ARG]" or " ARG" when it takes an argument; a line
# indented further continues the text of the one before. A line there that
# starts like an option in any other form stops the build rather than leave
# the option out.

execute_process(COMMAND "${UVCFLAGS}" --help
                OUTPUT_VARIABLE help
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${UVCFLAGS} --help: status ${status}")
endif()

# One list item per line; the help's own ';' would split items.
string(REPLACE ";" "," help "${help}")
string(REPLACE "\n" ";" lines "${help}")

set(options "")
set(argument_options "")
set(optional_argument_options "")
set(in_options FALSE)
foreach(line IN LISTS lines)
  if(line STREQUAL "Options:")
    set(in_options TRUE)
    continue()
  endif()
  if(NOT in_options)
    continue()
  endif()
  if(line STREQUAL "")
    break()
  endif()
  if(NOT line MATCHES "^  -" AND NOT line MATCHES "^      --")
    continue()
  endif()
  if(NOT line MATCHES "^  (-[A-Za-z0-9], |    )(--[a-z0-9-]+)(=[A-Z_]+|\\[=[A-Z_]+\\]| [A-Z_]+)?(  |$)")
    message(FATAL_ERROR "${UVCFLAGS} --help: an option line in no form known here: '${line}'")
  endif()
  set(short "${CMAKE_MATCH_1}")
  set(long "${CMAKE_MATCH_2}")
  set(argument "${CMAKE_MATCH_3}")
  set(names "${long}")
  if(short MATCHES "^(-.), $")
    list(PREPEND names "${CMAKE_MATCH_1}")
  endif()
  if(argument MATCHES "^ ")
    list(APPEND argument_options ${names})
  elseif(argument MATCHES "^=")
    list(APPEND argument_options ${names})
    list(TRANSFORM names REPLACE "^(--.*)$" "\\1=")
  elseif(argument MATCHES "^\\[")
    list(APPEND optional_argument_options "${long}")
  endif()
  list(APPEND options ${names})
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "${UVCFLAGS} --help: no option found after 'Options:'")
endif()

list(JOIN options " " UVCFLAGS_OPTIONS)
list(JOIN argument_options " " UVCFLAGS_ARGUMENT_OPTIONS)
list(JOIN optional_argument_options " " UVCFLAGS_OPTIONAL_ARGUMENT_OPTIONS)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
