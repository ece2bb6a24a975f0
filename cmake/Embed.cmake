# ivra_embed(<out.cpp> <input file> <symbol>): compiles a file's bytes into the binary as
# `extern const unsigned char <symbol>[]` plus `<symbol>_size`, so nothing is read from disk at run time.
function(ivra_embed out input symbol)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake"
    DEPENDS "${input}" "${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake"
    VERBATIM)
endfunction()
