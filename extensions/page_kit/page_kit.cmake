# An extension's pages' page_kit.js: the helpers every extension page shares,
# copied into its ui/. Sets `out_var` to the file, for the extension's files
# target.
function(qm_ext_page_kit out_var out_dir)
  set(out ${out_dir}/ui/page_kit.js)
  set(js ${CMAKE_SOURCE_DIR}/extensions/page_kit/page_kit.js)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${js} ${out}
    DEPENDS ${js}
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
