# An extension's pages' texts.js: its translation tables (ui/i18n/en.json and
# ko.json), checked as the application's are, and the pages' translation script
# (public/translation.js), written into extensions/texts/texts.js. Sets
# `out_var` to the file, for the extension's files target.
function(qm_ext_texts out_var ext_dir out_dir)
  set(out ${out_dir}/ui/texts.js)
  set(js ${CMAKE_SOURCE_DIR}/extensions/texts/texts.js)
  set(public ${CMAKE_SOURCE_DIR}/public)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/ui
    COMMAND qm_pages_gen --ext-texts ${js} ${public} ${ext_dir}/ui/i18n/en.json ${ext_dir}/ui/i18n/ko.json ${out}
    DEPENDS qm_pages_gen ${js} ${public}/translation.js ${ext_dir}/ui/i18n/en.json ${ext_dir}/ui/i18n/ko.json
    COMMENT "Checking the translation tables of ${ext_dir}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
