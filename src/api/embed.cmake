# tessary_embed_files(<target> <function> <dir> [FILES <file>...] [DEPENDS <target>...])
#
# Compiles files under <dir> into <target> and defines
#   std::span<const api::EmbeddedFile> <function>();
# (in the namespace the name gives, "api::DashboardFiles"; the generated
# source declares it too, so a test may embed a tree of its own) listing
# them by their path relative to <dir> ("index.html", "assets/app.js"). The bytes are pulled in by the assembler (.incbin), so a
# built web application of any size costs no compile time; the generated
# source carries each file's SHA-256, so a changed file also changes the
# source and no compiler cache can hand back stale bytes.
#
# Without FILES every file found under <dir> at configure time is embedded.
# With FILES exactly those (relative to <dir>) are, and they need not exist
# yet: files produced at build time by the DEPENDS targets.
function(tessary_embed_files target function dir)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "FILES;DEPENDS")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_generate.cmake")
  get_filename_component(dir "${dir}" ABSOLUTE)
  if(arg_FILES)
    set(rel_files ${arg_FILES})
    set(files "")
    foreach(f IN LISTS rel_files)
      list(APPEND files "${dir}/${f}")
    endforeach()
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    set(rel_files "")
  endif()
  # A list travels through the command line with "|" in place of ";".
  string(REPLACE ";" "|" rel_arg "${rel_files}")
  string(MAKE_C_IDENTIFIER "${function}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${id}_embedded.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DFUNCTION=${function} -DOUT=${out} "-DFILES=${rel_arg}"
            -P ${script}
    DEPENDS ${files} ${script} ${arg_DEPENDS}
    COMMENT "Embedding ${dir} as ${function}()"
    VERBATIM)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${files}")
  target_sources(${target} PRIVATE "${out}")
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
endfunction()
