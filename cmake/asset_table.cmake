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
  # Compiled alone, outside its target's unity batches: every table names its arrays alike (kValue0,
  # kEntries, …), and a batch would save nothing here, where the time goes into the bytes, not into
  # headers.
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
