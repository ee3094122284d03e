# cmake -DNM=<nm> -DPROGRAM=<executable> -DSYMBOL=<name> -P check_exported_symbol.cmake
# Fails unless the executable defines SYMBOL in its dynamic symbol table, where the libraries it
# loads find it before their own definition.
execute_process(COMMAND ${NM} -D --defined-only ${PROGRAM}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}: ${errors}")
endif()
string(REGEX MATCH "(^|\n)[0-9a-fA-F]* *[TW] ${SYMBOL}(\n|$)" exported "${symbols}")
if(NOT exported)
  message(FATAL_ERROR "${PROGRAM} does not export ${SYMBOL}: the libraries it loads would call "
    "their own definition instead of the program's")
endif()
