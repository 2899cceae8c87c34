# tessary_embed_files(<target> <function> <dir>)
#
# Compiles every file under <dir> into <target> and defines
#   std::span<const api::EmbeddedFile> <function>();
# (in the namespace the name gives, "api::DashboardFiles"; the generated
# source declares it too, so a test may embed a tree of its own) listing
# them by their path relative to <dir> ("index.html", "assets/app.js"). The bytes are pulled in by the assembler (.incbin), so a
# built web application of any size costs no compile time; the generated
# source carries each file's SHA-256, so a changed file also changes the
# source and no compiler cache can hand back stale bytes.
function(tessary_embed_files target function dir)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_generate.cmake")
  get_filename_component(dir "${dir}" ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  string(MAKE_C_IDENTIFIER "${function}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${id}_embedded.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DFUNCTION=${function} -DOUT=${out}
            -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Embedding ${dir} as ${function}()"
    VERBATIM)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${files}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
