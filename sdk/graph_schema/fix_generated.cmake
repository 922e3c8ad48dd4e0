# Repairs flatc 2.0.8 output for tables with a field named `o`: their object-API builder declares
# `auto _o = _o->o;`, shadowing its own parameter `_o`, which does not compile. The local and its one
# use as an argument are renamed. Fails loudly when the text stops matching, so that a different
# flatc cannot silently skip the repair.
#   cmake -DINPUT=<flatc output> -DOUTPUT=<header to write> -P fix_generated.cmake

set(expected_tables 4)  # SdpaAttributes, SdpaBackwardAttributes, GdnAttributes, KdaAttributes

file(READ "${INPUT}" text)

function(count_occurrences haystack needle out)
  string(LENGTH "${haystack}" full)
  string(REPLACE "${needle}" "" stripped "${haystack}")
  string(LENGTH "${stripped}" rest)
  string(LENGTH "${needle}" step)
  math(EXPR n "(${full} - ${rest}) / ${step}")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

set(bad_local "\n  auto _o = _o->o;\n")
set(bad_argument "\n      _o,\n")
set(good_local "\n  auto _o_o = _o->o;\n")
set(good_argument "\n      _o_o,\n")

count_occurrences("${text}" "${bad_local}" locals)
count_occurrences("${text}" "${bad_argument}" arguments)
count_occurrences("${text}" "_o_o" clashes)
if(NOT locals EQUAL expected_tables OR NOT arguments EQUAL expected_tables OR NOT clashes EQUAL 0)
  message(FATAL_ERROR
    "fix_generated.cmake: flatc output of ${INPUT} no longer matches the expected text "
    "(found ${locals} shadowing locals and ${arguments} argument uses, expected ${expected_tables} "
    "each, and ${clashes} existing '_o_o', expected 0). Check the flatc version and update this step.")
endif()

string(REPLACE "${bad_local}" "${good_local}" text "${text}")
string(REPLACE "${bad_argument}" "${good_argument}" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
