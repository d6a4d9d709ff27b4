# tarvel_embed_text(<target> <namespace> <function> <file>)
# Adds to <target> a generated source defining
#   std::string_view <namespace>::<function>()
# that returns the bytes of <file> unchanged. The source is regenerated at
# build time whenever the file changes.
set(TARVEL_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")

function(tarvel_embed_text target namespace function file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -P "${TARVEL_EMBED_SCRIPT}"
    DEPENDS "${abs}" "${TARVEL_EMBED_SCRIPT}"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
