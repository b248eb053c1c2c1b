# tamrel_embed(<target> <symbol> <file>): compiles the bytes of <file> into <target>
# as `extern const unsigned char <symbol>[]` and `extern const std::size_t <symbol>_size`.
# The file is read at build time; nothing is read from it at run time.
add_executable(tamrel_embed_tool ${CMAKE_SOURCE_DIR}/tools/embed.cpp)

function(tamrel_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND tamrel_embed_tool ${file} ${out} ${symbol}
    DEPENDS tamrel_embed_tool ${file}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
