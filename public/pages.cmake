# The web assets: public/tools/pages_gen checks the translation tables and
# turns the pages (with their script parts), tables, fonts, clips and drawn icons into one generated C++
# file of the qm_pages module (called from qm_module(pages ...)).
function(qm_module_extra_pages)
  set(src ${CMAKE_SOURCE_DIR}/public)
  set(out ${CMAKE_BINARY_DIR}/public)

  add_library(qm_pages_tool STATIC ${src}/tools/i18n_check.cpp ${src}/tools/icons.cpp)
  target_include_directories(qm_pages_tool PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qm_pages_tool PUBLIC qm::json qm::png)

  add_executable(qm_pages_gen ${src}/tools/pages_gen.cpp)
  set_target_properties(qm_pages_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  target_link_libraries(qm_pages_gen PRIVATE qm_pages_tool qm_rt)

  file(GLOB fonts CONFIGURE_DEPENDS ${src}/fonts/*.woff2)
  file(GLOB scripts CONFIGURE_DEPENDS ${src}/*.js ${src}/*/*.js)
  add_custom_command(
    OUTPUT ${out}/pages_data.cpp ${out}/desktop.html ${out}/mobile.html ${out}/180.png ${out}/192.png ${out}/512.png
    COMMAND qm_pages_gen --src ${src} --out ${out}
    DEPENDS qm_pages_gen ${src}/desktop.html ${src}/mobile.html ${scripts} ${src}/i18n/en.json ${src}/i18n/ko.json
            ${src}/media/keep-awake.mp4 ${src}/media/keep-awake.webm ${fonts}
    COMMENT "Checking the translation tables and embedding the pages"
    VERBATIM)
  target_sources(qm_pages PRIVATE ${out}/pages_data.cpp)
endfunction()
