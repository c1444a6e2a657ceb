# The program's modules (platform/modules/program_module): shared objects that the program loads
# with dlopen on the first use of what they hold, so a start maps none of the libraries behind
# them. Each lies beside the program and is installed beside it; the test and benchmark programs
# look for modules in their own folders, so a copy goes beside them too. A module holds its own
# position-independent copy of the code it runs, resolves every symbol at its link and exports
# only its entry.
#
#   palisor_program_module(<target> <file name without .so> SOURCES <sources> LIBRARIES <libraries>)
include(GNUInstallDirs)
function(palisor_program_module target file_name)
  cmake_parse_arguments(PARSE_ARGV 2 MODULE "" "" "SOURCES;LIBRARIES")
  add_library(${target} MODULE ${MODULE_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${file_name}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/desktop)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/desktop/src)
  target_link_libraries(${target} PRIVATE ${MODULE_LIBRARIES})
  target_link_options(${target} PRIVATE LINKER:--no-undefined)
  palisor_warnings(${target})
  foreach(folder IN ITEMS tests bench)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/${folder}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${PROJECT_BINARY_DIR}/${folder}/
      VERBATIM)
  endforeach()
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
