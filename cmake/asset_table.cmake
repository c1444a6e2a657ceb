# palisor_asset_table_source(<output.cpp> <folder> <ns::function>): the embedded asset table of a
# front-end folder as a generated source, written by tools/asset_table and made again whenever a
# file of the folder changes, or one is added or removed.
function(palisor_asset_table_source output folder function)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${folder}/*")
  add_custom_command(
    OUTPUT ${output}
    COMMAND palisor_asset_table ${folder} ${output} ${function}
    DEPENDS palisor_asset_table ${inputs}
    COMMENT "Embedding the files of ${folder}"
    VERBATIM)
endfunction()
