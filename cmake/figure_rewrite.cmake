# The figure rewrite's sources (export/figure_rewrite and what it reads and writes with): every
# export/figure_* source but the drawing path's (the request's check, the child, the drawing
# module, the command). The program's build makes them a library of their own (desktop/); the
# sanitizer builds compile them again with their instrumentation: the AddressSanitizer suite
# (tests/) and the fuzz target (fuzz/).
function(palisor_figure_rewrite_sources out)
  file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/desktop/src/export/figure_*.cpp)
  list(FILTER found EXCLUDE REGEX "/export/figure_(export|child|renderer|request_check)\\.cpp$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()
