# cmake -DNM=<nm> -DMUST="<program>|..." -DMUST_NOT="<program>|..." -P check_fatal_hook.cmake
#
# korva_types reaches korva::fatal_now through a weak reference. Every program in MUST (it
# links core's support library) has to define the symbol, or fatal errors in the value model
# would bypass core's report; every program in MUST_NOT (it links the value model alone) has
# to leave it undefined, which shows this check tells the two apart.
set(symbol "_ZN5korva9fatal_nowESt17basic_string_viewIcSt11char_traitsIcEE")

function(defines_symbol program out)
  execute_process(COMMAND "${NM}" --defined-only "${program}" OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${program}: ${errors}")
  endif()
  if(symbols MATCHES "[0-9a-f]+ [TW] ${symbol}\n")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

string(REPLACE "|" ";" must "${MUST}")
string(REPLACE "|" ";" must_not "${MUST_NOT}")
set(faults "")
foreach(program IN LISTS must)
  defines_symbol("${program}" defined)
  if(NOT defined)
    string(APPEND faults "  ${program}: korva::fatal_now not defined\n")
  endif()
endforeach()
foreach(program IN LISTS must_not)
  defines_symbol("${program}" defined)
  if(defined)
    string(APPEND faults "  ${program}: defines korva::fatal_now without linking core\n")
  endif()
endforeach()
list(LENGTH must n_must)
list(LENGTH must_not n_must_not)
if(n_must EQUAL 0 OR n_must_not EQUAL 0)
  message(FATAL_ERROR "nothing to check: ${n_must} programs with core, ${n_must_not} without")
endif()
if(faults)
  message(FATAL_ERROR "the weak fatal hook resolves wrongly:\n${faults}")
endif()
message(STATUS "korva::fatal_now defined in ${n_must} programs, absent from ${n_must_not}")
